// A value that may be long (a hash, a URL, a JSON text): it wraps within its
// cell instead of widening the table (or, with `truncate`, ends in an ellipsis,
// for rows of a fixed height), shows whole on hover, and offers a copy button
// when it is long.
import { ActionIcon, CopyButton, Tooltip } from '@mantine/core';
import type { ReactNode } from 'react';
import { CopyIcon } from '@/components/Icons';

const LONG = 24;

const wrap = { overflowWrap: 'anywhere', wordBreak: 'break-word', minWidth: 0 } as const;
const cut = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0 } as const;

export function LongValue({ value, children, truncate }: { value: string; children?: ReactNode; truncate?: boolean }) {
  return (
    <span style={{ display: 'inline-flex', alignItems: truncate ? 'center' : 'flex-start', gap: 4, maxWidth: '100%', minWidth: 0 }}>
      <span title={value} data-long-value style={truncate ? cut : wrap}>
        {children ?? value}
      </span>
      {value.length > LONG && (
        <CopyButton value={value}>
          {({ copied, copy }) => (
            <Tooltip label={copied ? 'Copied' : 'Copy'} withArrow>
              <ActionIcon size="xs" variant="subtle" color="gray" aria-label={copied ? 'Copied' : 'Copy value'} onClick={copy}>
                <CopyIcon size={12} />
              </ActionIcon>
            </Tooltip>
          )}
        </CopyButton>
      )}
    </span>
  );
}
