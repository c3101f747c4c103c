// The campaign reads and changes as hooks; a change invalidates every
// campaign read (lists, the one campaign, the dashboard).
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { campaignKeys, campaignQueries, campaigns, type CampaignFields } from './api';

export function useCampaignList(offset: number, enabled: boolean) {
  return useQuery({ ...campaignQueries.list(offset), enabled });
}
export function useCampaignNames() {
  return useQuery(campaignQueries.names());
}
export function useCampaign(id: string, enabled: boolean) {
  return useQuery({ ...campaignQueries.one(id), enabled });
}
export function useCampaignDashboard(limit: number, enabled: boolean) {
  return useQuery({ ...campaignQueries.dashboard(limit), enabled });
}

function useInvalidate() {
  const qc = useQueryClient();
  return () => qc.invalidateQueries({ queryKey: campaignKeys.all() });
}

export function useCreateCampaign() {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (f: CampaignFields) => campaigns.create(f), onSuccess: invalidate });
}
export function useUpdateCampaign(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (f: CampaignFields) => campaigns.update(id, f), onSuccess: invalidate });
}
export function useArchiveCampaign(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: () => campaigns.archive(id), onSuccess: invalidate });
}
export function useLinkInsight(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (insight: string) => campaigns.link(id, insight), onSuccess: invalidate });
}
export function useUnlinkInsight(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (insight: string) => campaigns.unlink(id, insight), onSuccess: invalidate });
}
