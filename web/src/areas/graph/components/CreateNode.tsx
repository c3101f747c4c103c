// A new node of one of the tenant's node types. The fields follow the server's
// rules for the type: labelled by the property's name in words, required ones
// marked, a fixed set of texts offered as a choice. Every missing field is
// named at once before anything is sent; a property the server refuses shows
// its message on its field.
import { Button, Modal, NativeSelect, Select, Stack, Text, TextInput } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ApiError } from '@/lib/api';
import { TLP_LEVELS } from '@/lib/graph';
import { isRequired, labelOf, ownProperties, type FormProperty, type NodeType } from '../api';
import { useCreateNode, useNodeForms } from '../hooks';

// The form's fields: the type's rules in their order, then the other
// properties the type lists, optional and free text.
function fieldsOf(def: NodeType | undefined, rules: FormProperty[]): FormProperty[] {
  const named = new Set(rules.map((r) => r.name));
  const rest = ownProperties(def)
    .filter((p) => !named.has(p))
    .map((name) => ({ name, type: 'string', required: false, values: [] }));
  return [...rules, ...rest];
}

function problemOf(f: FormProperty, values: Record<string, string>): string | undefined {
  const v = (values[f.name] ?? '').trim();
  if (!v) return isRequired(f, values) ? `${labelOf(f.name)} is required` : undefined;
  if (f.type === 'int' && !/^-?\d+$/.test(v)) return `${labelOf(f.name)} must be a whole number`;
  return undefined;
}

// A typed value for the server: numbers and flags as JSON, the rest as text.
function valueOf(f: FormProperty, v: string): unknown {
  if (f.type === 'int') return Number(v);
  if (f.type === 'bool') return v === 'true';
  return v;
}

export function CreateNode({ open, onClose, types }: { open: boolean; onClose: () => void; types: NodeType[] }) {
  const router = useRouter();
  const create = useCreateNode();
  const forms = useNodeForms(open);
  const [type, setType] = useState<string | null>(null);
  const [tlp, setTlp] = useState<string>('white');
  const [props, setProps] = useState<Record<string, string>>({});
  const [problems, setProblems] = useState<Record<string, string>>({});
  const error = create.error === null ? null : create.error instanceof ApiError ? create.error : new ApiError(0, String(create.error));
  const def = types.find((t) => t.name === type);
  const fields = fieldsOf(def, forms.data?.find((f) => f.type === type)?.properties ?? []);
  // The server names the property its validation refused; the message goes on that field.
  const bad = error ? fields.find((f) => error.message.includes(`"${f.name}"`))?.name : undefined;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const found: Record<string, string> = {};
    for (const f of fields) {
      const p = problemOf(f, props);
      if (p) found[f.name] = p;
    }
    setProblems(found);
    if (!type || Object.keys(found).length) return;
    const properties = Object.fromEntries(
      fields.filter((f) => (props[f.name] ?? '').trim() !== '').map((f) => [f.name, valueOf(f, props[f.name].trim())]),
    );
    create.mutate(
      { type_name: type, tlp, properties },
      {
        onSuccess: (n) => {
          onClose();
          void router.push(`/graph/nodes/${n.id}/`);
        },
      },
    );
  };
  const set = (name: string, v: string) => {
    setProps({ ...props, [name]: v });
    if (problems[name]) setProblems({ ...problems, [name]: '' });
  };
  return (
    <Modal opened={open} onClose={onClose} title="New node" closeButtonProps={{ 'aria-label': 'Close' }}>
      <form onSubmit={submit} noValidate>
        <Stack>
          <Select
            label="Node type"
            data={types.map((t) => ({ value: t.name, label: labelOf(t.name) }))}
            value={type}
            onChange={(t) => {
              setType(t);
              setProblems({});
              create.reset();
            }}
            withAsterisk
            error={!type && Object.keys(problems).length ? 'Node type is required' : undefined}
          />
          {def?.description && <Text size="sm">{def.description}</Text>}
          <Select label="TLP level" data={[...TLP_LEVELS]} value={tlp} onChange={(v) => setTlp(v ?? 'white')} allowDeselect={false} />
          {fields.map((f) => {
            const common = {
              label: labelOf(f.name),
              withAsterisk: isRequired(f, props),
              error: problems[f.name] || (bad === f.name ? error?.message : undefined),
            };
            const choices = f.values.length ? f.values : f.type === 'bool' ? ['true', 'false'] : [];
            if (choices.length) {
              return (
                <NativeSelect
                  {...common}
                  key={f.name}
                  value={props[f.name] ?? ''}
                  data={[{ value: '', label: isRequired(f, props) ? 'Choose one' : 'None' }, ...choices.map((v) => ({ value: v, label: v }))]}
                  onChange={(e) => set(f.name, e.currentTarget.value)}
                />
              );
            }
            return <TextInput {...common} key={f.name} value={props[f.name] ?? ''} onChange={(e) => set(f.name, e.currentTarget.value)} />;
          })}
          {!bad && <ErrorNote error={error} />}
          <Button type="submit" loading={create.isPending}>
            Create
          </Button>
        </Stack>
      </form>
    </Modal>
  );
}
