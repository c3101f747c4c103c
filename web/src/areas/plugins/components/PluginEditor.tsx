// Creating or changing one plug-in: its name, a Lua source in the editor or a
// compiled .wasm module to upload, the indicator kinds it serves, whether
// enrichment uses it, and its secret (shown only as set or not, and cleared on
// request); with the test panel, which runs the draft on one indicator
// without storing anything.
import { Button, Checkbox, FileInput, Group, NativeSelect, Paper, PasswordInput, SegmentedControl, Stack, Switch, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import { KINDS, fileToBase64, type PluginView, type TestResult, type UpdateInput } from '../api';
import { useCreatePlugin, useTestPlugin, useUpdatePlugin } from '../hooks';
import { LuaEditor } from './LuaEditor';

const STARTER = `-- Called with {value = ..., kind = ...}; answers a table.
function enrich(input)
  return {summary = "looked at " .. input.value, malicious = false}
end
`;

export function PluginEditor({ plugin, onDone }: { plugin?: PluginView; onDone: () => void }) {
  const create = useCreatePlugin();
  const update = useUpdatePlugin();
  const test = useTestPlugin();
  const [name, setName] = useState(plugin?.name ?? '');
  const [lang, setLang] = useState<'lua' | 'wasm'>(plugin?.lang ?? 'lua');
  const [source, setSource] = useState(plugin ? plugin.source : STARTER);
  const [file, setFile] = useState<File | null>(null);
  const [entrypoint, setEntrypoint] = useState(plugin?.entrypoint ?? 'enrich');
  const [supports, setSupports] = useState<string[]>(plugin?.supports ?? ['ip']);
  const [enabled, setEnabled] = useState(plugin?.enabled ?? true);
  const [secret, setSecret] = useState('');
  const [value, setValue] = useState('8.8.8.8');
  const [kind, setKind] = useState('ip');
  const [result, setResult] = useState<TestResult | null>(null);
  const [readError, setReadError] = useState<unknown>(null);

  const moduleText = async () => (file ? fileToBase64(file) : undefined);

  const save = async () => {
    setReadError(null);
    let module_base64: string | undefined;
    try {
      module_base64 = lang === 'wasm' ? await moduleText() : undefined;
    } catch (e) {
      setReadError(e);
      return;
    }
    if (!plugin) {
      create.mutate(
        { name, lang, source: lang === 'lua' ? source : undefined, module_base64, entrypoint, supports, enabled, secret: secret || undefined },
        { onSuccess: onDone },
      );
      return;
    }
    const body: UpdateInput = { supports, enabled };
    if (name !== plugin.name) body.name = name;
    if (lang === 'lua' && source !== plugin.source) body.source = source;
    if (module_base64) body.module_base64 = module_base64;
    if (entrypoint !== plugin.entrypoint) body.entrypoint = entrypoint;
    if (secret) body.secret = secret;
    update.mutate({ id: plugin.id, body }, { onSuccess: onDone });
  };
  const clearSecret = () => plugin && update.mutate({ id: plugin.id, body: { secret: '' } }, { onSuccess: onDone });

  const runTest = async () => {
    setResult(null);
    let module_base64: string | undefined;
    try {
      module_base64 = lang === 'wasm' ? await moduleText() : undefined;
    } catch (e) {
      setReadError(e);
      return;
    }
    test.mutate(
      { lang, source: lang === 'lua' ? source : undefined, module_base64, secret, entrypoint, value, kind },
      { onSuccess: setResult },
    );
  };

  return (
    <Paper withBorder p="md" component="section" data-testid="plugin-editor">
      <Stack>
        <Title order={2} size="h4">
          {plugin ? `Edit ${plugin.name}` : 'New plug-in'}
        </Title>
        <TextInput label="Name" value={name} onChange={(e) => setName(e.currentTarget.value)} required />
        {!plugin && (
          <SegmentedControl
            aria-label="Language"
            value={lang}
            onChange={(v) => setLang(v as 'lua' | 'wasm')}
            data={[
              { label: 'Lua script', value: 'lua' },
              { label: 'WebAssembly module', value: 'wasm' },
            ]}
          />
        )}
        {lang === 'lua' ? (
          <>
            <LuaEditor label="Lua source" value={source} onChange={setSource} />
            <TextInput label="Entry point" value={entrypoint} onChange={(e) => setEntrypoint(e.currentTarget.value)} w={260} />
          </>
        ) : (
          <Stack gap={4}>
            <FileInput
              label={plugin ? 'Replace the module (.wasm)' : 'Module (.wasm)'}
              accept=".wasm,application/wasm"
              value={file}
              onChange={setFile}
              clearable
              clearButtonProps={{ 'aria-label': 'Clear the chosen module' }}
              w={360}
            />
            {plugin?.module_sha256 && (
              <Text size="sm" c="gray.8" style={{ overflowWrap: 'anywhere' }}>
                Stored module: {plugin.module_size} bytes, SHA-256 {plugin.module_sha256}
              </Text>
            )}
          </Stack>
        )}
        <Checkbox.Group label="Indicator kinds" value={supports} onChange={setSupports}>
          <Group mt={4}>
            {KINDS.map((k) => (
              <Checkbox key={k} value={k} label={k} />
            ))}
          </Group>
        </Checkbox.Group>
        <Switch label="Used for enrichment" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
        <Group align="end">
          <PasswordInput
            label="Secret"
            description="Put in place of $SECRET by the fetcher; never shown again."
            placeholder={plugin?.secret_configured ? 'configured' : 'not set'}
            value={secret}
            onChange={(e) => setSecret(e.currentTarget.value)}
            w={360}
          />
          {plugin?.secret_configured && (
            <Button variant="default" onClick={clearSecret} loading={update.isPending}>
              Clear secret
            </Button>
          )}
        </Group>
        <ErrorNote error={readError ?? lastError(create, update)} />
        <Group>
          <Button onClick={save} loading={create.isPending || update.isPending}>
            {plugin ? 'Save changes' : 'Create plug-in'}
          </Button>
          <Button variant="default" onClick={onDone}>
            Cancel
          </Button>
        </Group>

        <Title order={3} size="h5">
          Test run
        </Title>
        <Group align="end">
          <TextInput label="Test value" value={value} onChange={(e) => setValue(e.currentTarget.value)} w={260} />
          <NativeSelect label="Test kind" data={KINDS} value={kind} onChange={(e) => setKind(e.currentTarget.value)} w={160} />
          <Button variant="default" onClick={runTest} loading={test.isPending}>
            Run test
          </Button>
        </Group>
        <ErrorNote error={test.error} />
        {result && (
          <Stack gap={4} data-testid="test-result">
            <Text role="status" fw={600} c={result.ok ? undefined : 'red.9'}>
              {result.ok ? 'Test passed' : `Test failed: ${result.error ?? ''}`}
            </Text>
            {result.output && (
              <Text component="pre" size="sm" style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
                {JSON.stringify(result.output, null, 2)}
              </Text>
            )}
          </Stack>
        )}
      </Stack>
    </Paper>
  );
}
