// Downloading the sealed backup of both private key files under a passphrase
// of the administrator's choice. The passphrase stays in this form: it is
// sent once and never kept.
import { Button, Group, Paper, PasswordInput, Stack, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { useSealedBackup } from '../hooks';

function save(name: string, text: string) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  a.download = name;
  a.click();
  URL.revokeObjectURL(a.href);
}

export function IdentityBackup() {
  const [passphrase, setPassphrase] = useState('');
  const backup = useSealedBackup();
  const [saved, setSaved] = useState(false);

  const download = () => {
    setSaved(false);
    backup.mutate(passphrase, {
      onSuccess: (sealed) => {
        save('nqdb-identity-backup.json', JSON.stringify(sealed, null, 2));
        setSaved(true);
        setPassphrase('');
      },
    });
  };

  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Sealed backup
        </Title>
        <Text size="sm" c="gray.7">
          Both private key files, sealed under your passphrase (at least 12 characters). Keep the passphrase apart from
          the file: without it the backup cannot be opened.
        </Text>
        <Group align="end">
          <PasswordInput
            label="Passphrase"
            value={passphrase}
            onChange={(e) => setPassphrase(e.currentTarget.value)}
            autoComplete="new-password"
            w={320}
          />
          <Button onClick={() => void download()} loading={backup.isPending} disabled={!passphrase}>
            Download sealed backup
          </Button>
        </Group>
        {saved && (
          <Text role="status" data-testid="backup-saved">
            The sealed backup was downloaded.
          </Text>
        )}
        <ErrorNote error={backup.error} />
      </Stack>
    </Paper>
  );
}
