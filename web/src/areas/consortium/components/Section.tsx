// The frame of a part of the consortium page and the confirmation of a change
// that cannot be taken back: the shared ones.
export { Confirm } from '@/components/Confirm';
export { Section } from '@/components/Section';
