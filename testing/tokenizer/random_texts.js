// Seeded random texts for the tokenizer fixtures (make_fixtures.js,
// make_spm_fixtures.js).
'use strict';

// Seeded random texts that mix words, scripts, marks, controls, emoji and
// the fixtures' added tokens. Code points new in Unicode 16 stay out: the
// reference knows them, ICU 72 does not (a known, accepted difference).
module.exports = function randomTexts(corpusLines, n, seed) {
  let state = seed >>> 0;
  const r = () => { state = (state * 1664525 + 1013904223) >>> 0; return state / 4294967296; };
  const pick = (a) => a[Math.floor(r() * a.length)];
  const words = corpusLines.join(' ').split(/\s+/).filter(Boolean);
  const pools = [
    () => pick(words), () => pick(words).toUpperCase(), () => ' ', () => '  ', () => pick(['\t', '\n', '\r\n', '\u00a0', '\u3000', '\u2028', '\u000b', '\u0085']),
    () => pick(['[MASK]', '[CLS]', '[SEP]', '[PAD]', '[UNK]', '<sep2>', 'hello world', 'Hello World', 'ok', '<extra>', '<|endoftext|>', '<unk>', '<s>', '</s>', '▁', '<0x41>']),
    () => pick(['é', 'e\u0301', 'ß', 'İ', 'ı', 'Σ', 'ς', 'ﬁ', 'Å', 'Å', '½', '²', 'Ⅻ', '①', '٣', '४']),
    () => String.fromCodePoint(0x4E00 + Math.floor(r() * 0x5000)), () => String.fromCodePoint(0xAC00 + Math.floor(r() * 11172)),
    () => String.fromCodePoint(0x3040 + Math.floor(r() * 0xC0)), () => String.fromCodePoint(0x0900 + Math.floor(r() * 0x80)),
    () => String.fromCodePoint(0x0600 + Math.floor(r() * 0x100)), () => String.fromCodePoint(0x0E00 + Math.floor(r() * 0x80)),
    () => pick(['😀', '👍🏽', '❤️', '🇫🇷', '👨‍👩‍👧‍👦', '🥰', '🫠', '🪿', '\u200d', '\ufe0f']),
    () => String.fromCodePoint(Math.floor(r() * 0x20)), () => pick(['\u00ad', '\u200b', '\ufeff', '\ufffd', '\u0890', '\u166d', '\u0000', '\u007f']),
    () => pick('!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~¡¿«»“”‘’—–…·'.split('')), () => String(Math.floor(r() * 100000)),
    () => { let cp; do { cp = Math.floor(r() * 0x10000); } while ((cp >= 0xD800 && cp <= 0xDFFF) || cp === 0x897 || (cp >= 0x1C89 && cp <= 0x1C8A) || (cp >= 0xA7CB && cp <= 0xA7DC)); return String.fromCodePoint(cp); },
    () => String.fromCodePoint(0x0300 + Math.floor(r() * 0x70)),
  ];
  const out = [];
  for (let i = 0; i < n; ++i) {
    const parts = 1 + Math.floor(r() * 12);
    let s = '';
    for (let k = 0; k < parts; ++k) s += pick(pools)();
    out.push(s);
  }
  return out;
};
