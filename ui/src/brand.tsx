// The brand mark (the O with its voice slot) and the word mark "KESTOVANE" drawn as strokes. The
// drawings are the SVG sources under images/, read at build time, so the pages and the rendered
// PNGs never drift apart; here they take the current text colour.
import markSource from '../images/brand-mark.svg?raw';
import wordmarkSource from '../images/brand-wordmark.svg?raw';

export interface SvgArt {
  viewBox: string;
  strokeWidth: string;
  paths: { d: string; transform?: string }[];
}

/** Reads the view box, stroke width and path data of one of our own SVG sources. */
export function parseSvgArt(source: string): SvgArt {
  const viewBox = /viewBox="([^"]+)"/.exec(source)?.[1] ?? '0 0 24 24';
  const strokeWidth = /<svg[^>]*stroke-width="([^"]+)"/.exec(source)?.[1] ?? '2';
  const paths: SvgArt['paths'] = [];
  for (const m of source.matchAll(/<path\b([^>]*)\/>/g)) {
    const attrs = m[1];
    const d = /\sd="([^"]+)"/.exec(attrs)?.[1];
    if (!d) continue;
    const transform = /\stransform="([^"]+)"/.exec(attrs)?.[1];
    paths.push(transform ? { d, transform } : { d });
  }
  return { viewBox, strokeWidth, paths };
}

const markArt = parseSvgArt(markSource);
const wordmarkArt = parseSvgArt(wordmarkSource);

function StrokeArt({ art, className, label }: { art: SvgArt; className: string; label?: string }) {
  return (
    <svg
      className={className}
      viewBox={art.viewBox}
      fill="none"
      stroke="currentColor"
      strokeWidth={art.strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      {art.paths.map((p, i) => (
        <path key={i} d={p.d} transform={p.transform} />
      ))}
    </svg>
  );
}

export function BrandMark({ className = 'brand-mark' }: { className?: string }) {
  return <StrokeArt art={markArt} className={className} />;
}

export function BrandWordmark({ className = 'brand-wordmark' }: { className?: string }) {
  return <StrokeArt art={wordmarkArt} className={className} label="KESTOVANE" />;
}
