// The front end's own icons, drawn as SVG: a glyph of a font would show as an
// empty box on a machine without that font. Each is decorative (its control
// carries the name) and takes the colour of the text around it.
import type { ReactNode, SVGProps } from 'react';

type IconProps = Omit<SVGProps<SVGSVGElement>, 'children'> & { size?: number };

function icon(name: string, paths: ReactNode) {
  function Icon({ size = 16, ...rest }: IconProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
        data-icon={name}
        {...rest}
      >
        {paths}
      </svg>
    );
  }
  Icon.displayName = `${name}Icon`;
  return Icon;
}

export const BellIcon = icon('bell', (
  <>
    <path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9" />
    <path d="M10.3 21a1.94 1.94 0 0 0 3.4 0" />
  </>
));

export const SunIcon = icon('sun', (
  <>
    <circle cx="12" cy="12" r="4" />
    <path d="M12 2v2M12 20v2M4.93 4.93l1.41 1.41M17.66 17.66l1.41 1.41M2 12h2M20 12h2M6.34 17.66l-1.41 1.41M19.07 4.93l-1.41 1.41" />
  </>
));

export const MoonIcon = icon('moon', <path d="M12 3a6 6 0 0 0 9 9 9 9 0 1 1-9-9Z" />);

export const ChevronDownIcon = icon('chevron-down', <path d="m6 9 6 6 6-6" />);

export const ArrowRightIcon = icon('arrow-right', <path d="M5 12h14M12 5l7 7-7 7" />);

export const ArrowLeftIcon = icon('arrow-left', <path d="M19 12H5M12 19l-7-7 7-7" />);

export const PlusIcon = icon('plus', <path d="M12 5v14M5 12h14" />);

export const MinusIcon = icon('minus', <path d="M5 12h14" />);

export const FitIcon = icon('fit', (
  <>
    <path d="M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7" />
  </>
));

export const CopyIcon = icon('copy', (
  <>
    <rect x="9" y="9" width="12" height="12" rx="2" />
    <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
  </>
));
