// How a node page writes a value, and a node as the drawing takes it.
import { nodeTitle, type DrawNode } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';

export const show = (v: unknown) => (v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v));
export const drawNode = (n: GraphNode): DrawNode => ({ id: n.id, type: n.type_name ?? '', label: nodeTitle(n), tlp: n.tlp ?? 'white' });
