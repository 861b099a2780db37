// The lookup form of a host name with non-ASCII letters ("exämple.com" ->
// "xn--exmple-cua.com"), with the backend's reasons (libidn2's words) for
// names that have none. The mapping and punycode come from the browser's URL
// parser (UTS #46, non-transitional, as the backend asks libidn2 for); the
// checks the backend adds on top (IDNA 2008: symbols and punctuation are
// disallowed, hyphen and combining-mark rules, label length) are made
// here. Bidirectional-text rules are left to the backend's own test.

export type AsciiHost = { ascii: string } | { reason: string };

const DISALLOWED = 'string contains a disallowed character';

function labelProblem(label: string): string {
  if (!/[^\x00-\x7f]/.test(label)) {
    return ''; // ASCII labels pass through as they are
  }
  if (/^\p{M}/u.test(label)) {
    return 'string contains a forbidden leading combining character';
  }
  if (label.startsWith('-') || label.endsWith('-')) {
    return 'string start/ends with forbidden hyphen';
  }
  if (label.slice(2, 4) === '--') {
    return 'string contains forbidden two hyphens pattern';
  }
  if (/[\u200c\u200d]/.test(label)) {
    return 'string contains a forbidden context-j character';
  }
  for (const c of label) {
    if (c === '~') {
      return 'A-label roundtrip failed';
    }
    if (!/^[\p{L}\p{M}\p{Nd}_-]$/u.test(c)) {
      return DISALLOWED;
    }
  }
  return '';
}

export function hostToAscii(name: string): AsciiHost {
  // UTS #46 maps compatibility forms and case ("™" -> "tm", "Ä" -> "ä")
  // and the ideographic full stops to ".".
  const mapped = name.normalize('NFKC').toLowerCase().replace(/[\u3002\uff0e\uff61]/g, '.');
  for (const label of mapped.split('.')) {
    const why = labelProblem(label);
    if (why) {
      return { reason: why };
    }
  }
  let ascii: string;
  try {
    ascii = new URL('http://' + mapped + '/').hostname;
  } catch {
    return { reason: DISALLOWED };
  }
  if (ascii.split('.').some((l) => l.length > 63)) {
    return { reason: 'punycode encoded data will be too large' };
  }
  return { ascii };
}
