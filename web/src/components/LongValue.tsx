// A value that may be long (a hash, a URL, a JSON text): it wraps within its
// cell instead of widening the table, shows whole on hover, and offers a copy
// button when it is long.
import { ActionIcon, CopyButton, Tooltip } from '@mantine/core';
import type { ReactNode } from 'react';

const LONG = 24;

export function LongValue({ value, children }: { value: string; children?: ReactNode }) {
  return (
    <span style={{ display: 'inline-flex', alignItems: 'flex-start', gap: 4, maxWidth: '100%', minWidth: 0 }}>
      <span title={value} data-long-value style={{ overflowWrap: 'anywhere', wordBreak: 'break-word', minWidth: 0 }}>
        {children ?? value}
      </span>
      {value.length > LONG && (
        <CopyButton value={value}>
          {({ copied, copy }) => (
            <Tooltip label={copied ? 'Copied' : 'Copy'} withArrow>
              <ActionIcon size="xs" variant="subtle" color="gray" aria-label={copied ? 'Copied' : 'Copy value'} onClick={copy}>
                ⧉
              </ActionIcon>
            </Tooltip>
          )}
        </CopyButton>
      )}
    </span>
  );
}
