// Export of a query's whole result, fetched page by page into a file.
import { ExportButtons as Buttons } from '@/components/ExportButtons';
import { exportCsv, exportStix } from '../export';

export interface Ran {
  query: string;
  params: Record<string, unknown>;
}

export function ExportButtons({ ran }: { ran: Ran }) {
  return (
    <Buttons
      testId="query-export"
      kinds={{ csv: (p) => exportCsv(ran.query, ran.params, p), stix: (p) => exportStix(ran.query, ran.params, p) }}
    />
  );
}
