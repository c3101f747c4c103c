// Colours and labels shared by the graph pages and the drawing.
import type { GraphNode } from './types';

export const TLP_LEVELS = ['white', 'green', 'amber', 'red'] as const;


const PALETTE = ['#1864ab', '#c2255c', '#2b8a3e', '#e8590c', '#5f3dc4', '#0b7285', '#862e9c', '#a61e4d', '#364fc7', '#5c940d'];

// A colour per type name, the same on every page.
export function typeColor(type: string | undefined): string {
  let h = 0;
  for (const c of type ?? '') h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

// What a node is called: its first telling property, else its id.
export function nodeTitle(n: Pick<GraphNode, 'id' | 'properties'>): string {
  const p = n.properties ?? {};
  for (const k of ['name', 'value', 'hostname', 'username', 'description', 'title']) {
    const v = p[k];
    if (typeof v === 'string' && v) return v;
  }
  return n.id.slice(0, 8);
}

export interface DrawNode {
  id: string;
  type: string;
  label: string;
  tlp: string;
  x?: number;
  y?: number;
}
export interface DrawEdge {
  id: string;
  type: string;
  from: string;
  to: string;
}
