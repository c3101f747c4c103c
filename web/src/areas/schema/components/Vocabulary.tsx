// The labels a node may carry (or its semantic labels): one key a line, with
// the values it admits after a colon (none: any value).
import { Button, Group, Stack, Text, Textarea } from '@mantine/core';
import { useEffect, useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import { parseVocabulary, vocabularyText } from '../api';
import { useLabels, useSemanticLabels, useSetVocabulary } from '../hooks';

export function Vocabulary({ semantic, canEdit }: { semantic: boolean; canEdit: boolean }) {
  const labels = useLabels();
  const semanticLabels = useSemanticLabels();
  const read = semantic ? semanticLabels : labels;
  const save = useSetVocabulary(semantic);
  const [text, setText] = useState('');
  useEffect(() => setText(vocabularyText(read.data)), [read.data]);
  const title = semantic ? 'Semantic labels' : 'Allowed labels';
  return (
    <Section title={title}>
      <ErrorNote error={read.error} />
      {read.data && (
        <Stack gap="xs">
          <Textarea
            label={title}
            description="One key a line, then a colon and the values it admits, separated by commas. No line: any label."
            autosize
            minRows={3}
            readOnly={!canEdit}
            styles={{ input: { fontFamily: 'monospace' } }}
            value={text}
            onChange={(e) => setText(e.currentTarget.value)}
          />
          {canEdit && (
            <Group>
              <Button onClick={() => save.mutate(parseVocabulary(text))} loading={save.isPending}>
                Save {semantic ? 'semantic labels' : 'labels'}
              </Button>
              {save.isSuccess && (
                <Text role="status" size="sm">
                  Saved.
                </Text>
              )}
            </Group>
          )}
          <ErrorNote error={save.error} />
        </Stack>
      )}
    </Section>
  );
}
