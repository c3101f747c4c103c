// The built-in plug-ins, each with what it needs and its source on request.
import { Accordion, Code, Group, Text } from '@mantine/core';
import type { BundledView } from '../api';

export function BundledList({ plugins }: { plugins: BundledView[] }) {
  return (
    <Accordion data-testid="bundled" multiple>
      {plugins.map((b) => (
        <Accordion.Item key={b.name} value={b.name}>
          <Accordion.Control>
            <Group gap="xs">
              <Text fw={600}>{b.name}</Text>
              <Text size="sm" c="gray.8">
                {b.supports.join(', ')}
              </Text>
              <Text size="sm" c="gray.8">
                {[b.needs_secret && 'needs a secret', b.needs_endpoint && 'needs an endpoint', b.can_submit && 'takes samples']
                  .filter(Boolean)
                  .join(' · ')}
              </Text>
            </Group>
          </Accordion.Control>
          <Accordion.Panel>
            <Text size="sm" mb="xs">
              {b.description}
            </Text>
            <Code block>{b.source}</Code>
          </Accordion.Panel>
        </Accordion.Item>
      ))}
    </Accordion>
  );
}
