// The two app icons: at 256 × 256 for the favicon (and the theme hook's favicon switch), and at the
// 24 px the sidebar's brand row shows them, for 1x and 2x screens, so the row never decodes more
// pixels than it shows.
import dark from '../assets/app-icon-dark.png';
import light from '../assets/app-icon-light.png';
import dark24 from '../assets/app-icon-dark-24.png';
import dark48 from '../assets/app-icon-dark-48.png';
import light24 from '../assets/app-icon-light-24.png';
import light48 from '../assets/app-icon-light-48.png';
import type { ResolvedTheme } from './types';

export const appIcons: Record<ResolvedTheme, string> = { dark, light };

export const sidebarIcons: Record<ResolvedTheme, { src: string; srcSet: string }> = {
  dark: { src: dark24, srcSet: `${dark24} 1x, ${dark48} 2x` },
  light: { src: light24, srcSet: `${light24} 1x, ${light48} 2x` },
};
