// The lookup form of a host name with non-ASCII letters ("exämple.com" ->
// "xn--exmple-cua.com"), with the backend's reasons (libidn2's words) for
// names that have none: the UTS #46 mapping (non-transitional, as the
// backend asks libidn2 for), then libidn2's checks in its order: the form
// of every label (hyphens, leading marks), then each non-ASCII label's
// characters (IDNA 2008 allows letters, marks and digits), joiners and
// right-to-left rule, and its encoded length.
// Character classes are approximated with Unicode properties, exact for
// the names administrators write; a rare name the approximation lets pass
// is still refused by the backend's own test.

import { punycodeEncode } from './punycode';

export type AsciiHost = { ascii: string } | { reason: string };

const DISALLOWED = 'string contains a disallowed character';
const PUNYCODE = 'string contains invalid punycode data';
const BIDI = 'string has forbidden bi-directional properties';

const nonAscii = (s: string) => /[^\x00-\x7f]/.test(s);

const RTL_SCRIPT =
  /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;
const isRtlLetter = (c: string) => RTL_SCRIPT.test(c) && /\p{L}/u.test(c);
const isArabicNumber = (c: string) => /[\u0600-\u0605\u0660-\u0669\u066b\u066c\u06dd]/.test(c);
const isDigit = (c: string) => /[0-9\u06f0-\u06f9]/.test(c);
const isMark = (c: string) => /[\p{Mn}\p{Me}]/u.test(c);
const isLtr = (c: string) => (/[\p{L}\p{Mc}]/u.test(c) && !isRtlLetter(c)) || false;

// libidn2's right-to-left rule, for a label that holds right-to-left
// letters or Arabic digits.
function bidiOk(label: string): boolean {
  const chars = [...label];
  if (!chars.some((c) => isRtlLetter(c) || isArabicNumber(c))) {
    return true;
  }
  const [first, ...rest] = chars;
  let endOk = true;
  if (isLtr(first)) {
    for (const c of rest) {
      if (isRtlLetter(c) || isArabicNumber(c)) {
        return false;
      }
      endOk = isLtr(c) || isDigit(c) || isMark(c);
    }
    return endOk;
  }
  if (isRtlLetter(first)) {
    for (const c of rest) {
      if (isLtr(c)) {
        return false;
      }
      endOk = isRtlLetter(c) || isArabicNumber(c) || isDigit(c) || isMark(c);
    }
    return endOk;
  }
  return false;
}

function formProblem(label: string): string {
  if (label.startsWith('xn--')) {
    // An A-label: ASCII, and something after the prefix.
    return nonAscii(label) || label === 'xn--' ? PUNYCODE : '';
  }
  if ([...label].slice(2, 4).join('') === '--') {
    return 'string contains forbidden two hyphens pattern';
  }
  if (label.startsWith('-') || label.endsWith('-')) {
    return 'string start/ends with forbidden hyphen';
  }
  if (/^\p{M}/u.test(label)) {
    return 'string contains a forbidden leading combining character';
  }
  return '';
}

// The checks libidn2 makes label by label, in its order.
function labelProblem(label: string): string {
  if (!nonAscii(label)) {
    return '';
  }
  for (const c of label) {
    if (nonAscii(c) && !/^[\p{L}\p{M}\p{Nd}\u200c\u200d]$/u.test(c)) {
      return DISALLOWED;
    }
  }
  if (/[\u200c\u200d]/.test(label)) {
    return 'string contains a forbidden context-j character';
  }
  return bidiOk(label) ? '' : BIDI;
}

export function hostToAscii(name: string): AsciiHost {
  // UTS #46 maps compatibility forms and case ("™" -> "tm", "Ä" -> "ä";
  // capital sigma always to "σ", which lower-casing would not do at the
  // end of a word; capital sharp s to "ss"), the ideographic full stops to
  // ".", and drops soft hyphens, variation selectors and the like.
  const mapped = name
    .replace(/[\u00ad\u034f\u180b-\u180d\u200b\u2060\ufeff\ufe00-\ufe0f]/g, '')
    .replace(/\u03a3/g, '\u03c3')
    .replace(/\u1e9e/g, 'ss')
    .normalize('NFKC')
    .toLowerCase()
    .normalize('NFC')
    .replace(/[\u3002\uff0e\uff61]/g, '.');
  const labels = mapped.split('.');
  // First the form of every label (libidn2 reports the last label's
  // fault), then each label's characters from the first on.
  for (const label of [...labels].reverse()) {
    const why = formProblem(label);
    if (why) {
      return { reason: why };
    }
  }
  const ascii: string[] = [];
  for (const label of labels) {
    if (!nonAscii(label) && !label.startsWith('xn--')) {
      if (label.length > 63) {
        return { reason: 'domain label longer than 63 characters' };
      }
      ascii.push(label);
      continue;
    }
    const why = labelProblem(label);
    if (why) {
      return { reason: why };
    }
    if (label.startsWith('xn--')) {
      // Written already encoded: checked as far as the URL parser decodes it.
      try {
        new URL('http://' + label + '/');
      } catch {
        return { reason: PUNYCODE };
      }
      ascii.push(label);
      continue;
    }
    const encoded = 'xn--' + punycodeEncode(label);
    if (encoded.length > 63) {
      return { reason: 'punycode encoded data will be too large' };
    }
    // Punycode keeps "~", which libidn2's check of the encoded label refuses.
    if (label.includes('~')) {
      return { reason: 'A-label roundtrip failed' };
    }
    ascii.push(encoded);
  }
  return { ascii: ascii.join('.') };
}
