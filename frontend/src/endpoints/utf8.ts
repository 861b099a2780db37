// UTF-8 by hand: the URL reading works on bytes as the backend does, and
// TextEncoder is not in every test environment.

export function utf8Encode(s: string): number[] {
  const out: number[] = [];
  for (const c of s) {
    let cp = c.codePointAt(0)!;
    if (cp >= 0xd800 && cp <= 0xdfff) {
      cp = 0xfffd; // a lone surrogate, as TextEncoder writes it
    }
    if (cp < 0x80) {
      out.push(cp);
    } else if (cp < 0x800) {
      out.push(0xc0 | (cp >> 6), 0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
    } else {
      out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3f), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// The length of the well-formed sequence at i, 0 when there is none.
function sequenceAt(b: number[], i: number): number {
  const c = b[i];
  const cont = (k: number, lo = 0x80, hi = 0xbf) => i + k < b.length && b[i + k] >= lo && b[i + k] <= hi;
  if (c < 0x80) {
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    const lo = c === 0xe0 ? 0xa0 : 0x80;
    const hi = c === 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const lo = c === 0xf0 ? 0x90 : 0x80;
    const hi = c === 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

export function isValidUtf8(b: number[]): boolean {
  for (let i = 0; i < b.length; ) {
    const n = sequenceAt(b, i);
    if (n === 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// The bytes at i that begin a sequence but do not finish it (at least 1).
function brokenSequenceAt(b: number[], i: number): number {
  const c = b[i];
  let need = 0;
  let lo = 0x80;
  let hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    lo = c === 0xe0 ? 0xa0 : 0x80;
    hi = c === 0xed ? 0x9f : 0xbf;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    lo = c === 0xf0 ? 0x90 : 0x80;
    hi = c === 0xf4 ? 0x8f : 0xbf;
  }
  let k = 1;
  while (k <= need && i + k < b.length && b[i + k] >= lo && b[i + k] <= hi) {
    k++;
    lo = 0x80;
    hi = 0xbf;
  }
  return k;
}

// Decodes as browsers do: one U+FFFD for each broken sequence.
export function utf8Decode(b: number[]): string {
  let out = '';
  for (let i = 0; i < b.length; ) {
    const n = sequenceAt(b, i);
    if (n === 0) {
      out += '\ufffd';
      i += brokenSequenceAt(b, i);
      continue;
    }
    let cp = n === 1 ? b[i] : b[i] & (0xff >> (n + 1));
    for (let k = 1; k < n; k++) {
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    out += String.fromCodePoint(cp);
    i += n;
  }
  return out;
}
