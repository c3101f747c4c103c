// The tenant dashboard's reads as hooks.
import { useQuery } from '@tanstack/react-query';
import { dashboardQueries } from './api';

export function useOverview(enabled: boolean) {
  return useQuery({ ...dashboardQueries.overview(), enabled });
}

export function useBreakdown(consortium: string, enabled: boolean) {
  return useQuery({ ...dashboardQueries.breakdown(consortium), enabled });
}
