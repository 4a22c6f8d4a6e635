// The two app icons (256 × 256): favicon, sidebar brand row and the theme hook's favicon switch.
import dark from '../assets/app-icon-dark.png';
import light from '../assets/app-icon-light.png';
import type { ResolvedTheme } from './types';

export const appIcons: Record<ResolvedTheme, string> = { dark, light };
