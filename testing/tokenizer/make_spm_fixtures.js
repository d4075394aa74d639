// Regenerates the sentencepiece-style tokenizer fixtures: trains small
// Unigram and BPE models with Debian's python3-sentencepiece
// (train_spm.py), converts each into a tokenizer.json the way converted
// sentencepiece tokenizers look (the precompiled charsmap, Metaspace, the
// pieces and scores), adds fixtures for the remaining normalizers and
// pre-tokenizers, and records the reference's ids (and normalised texts) in
// fixtures/expected_spm.json.
//   node make_spm_fixtures.js <folder where @anush008/tokenizers is installed>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const refDir = process.argv[2];
if (!refDir) {
  console.error('usage: node make_spm_fixtures.js <reference install folder>');
  process.exit(2);
}
const tk = require(require.resolve('@anush008/tokenizers', { paths: [path.resolve(refDir)] }));

const here = __dirname;
const out = path.join(here, 'fixtures');
const corpusLines = fs.readFileSync(path.join(here, 'corpus.txt'), 'utf8').split('\n').filter((l) => l.length > 0);
const handWritten = JSON.parse(fs.readFileSync(path.join(here, 'texts.json'), 'utf8'));
const randomTexts = require('./random_texts');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'spmfix-'));

// Texts aimed at charsmaps and scripts: compatibility and full-width forms,
// decomposed and stacked marks (clusters under and over six bytes), the
// crafted rules' overlapping keys, controls, clusters of every kind, and
// bytes that are not UTF-8 repaired the way a decoder repairs them.
const repaired = (bytes) => Buffer.from(bytes).toString('utf8');
const spmTexts = [
  'ﬁ ﬂ ﬃ ﬁnal ① ⑩ ㈱ ㍿ ™ ½ ² Ⅻ ㌔ ＡＢＣ ａｂｃ １２３ ｶﾀｶﾅ ！？（）',
  'ﬁ\u0301 ﬁ\u0301\u0301 e\u0301 e\u0301\u0301 a\u0301 A\u030A A\u030A\u0301 \u212B \u00C5\u0301 o\u0308\u0304',
  'abc ab a abd xabcx aq q qqq 1234 12345 ABC',
  '\r\n \r \n\r \t \u000b \u000c \u0085 \u2028 \u2029 \u00a0 \u3000 \u200b \u200d \ufeff \u2581 \ufffd',
  '\u0001abc', '\u0000nul first', '\u200bzero first', ' space first', '\ufffdrepl first', 'ﬁrst ligature',
  '\u1100\u1161\u11A8 \u1100\u1161 \uAC00\u11A8 \u1100\u1100\u1161',
  '🇫🇷🇩🇪🇯 👍🏽 👨\u200d👩\u200d👧 ❤️ ☺\ufe0f #\ufe0f\u20e3 1\u20e3',
  '\u0600a \u0600\u0661 \u0915\u094D\u0937 \u0915\u094D\u0937\u093F \u0E01\u0E33 \u0BA8\u0BBF',
  'Hiragana ひらがな Katakana カタカナー Han 漢字 mixed 東京タワーとスカイツリー',
  'Latin123Ελληνικά456Кириллица汉字アイウ한국어',
  repaired([0x61, 0xff, 0x62, 0xc3, 0x28, 0x63, 0xe2, 0x82, 0x64, 0xed, 0xa0, 0x80, 0x65, 0xf0, 0x9f, 0x98]),
  repaired([0xc0, 0xaf, 0x20, 0xe0, 0x80, 0xaf, 0x20, 0xf4, 0x90, 0x80, 0x80, 0x20, 0x80, 0xbf]),
  '  two  spaces   three    four  ', 'trailing spaces   ', '``quotes\'\' and "plain"',
  '𝐀𝐁𝐂 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 ℌ ℍ ℕ ﹏ ︶ ﹙', 'Straße ΣΊΣΥΦΟΣ İstanbul ǅ ǈ ß ẞ',
];
const texts = [...handWritten, ...spmTexts, ...corpusLines, ...randomTexts(corpusLines, 300, 4242)];

const spm = JSON.parse(execFileSync('/usr/bin/python3', [path.join(here, 'train_spm.py'), tmp],
  { maxBuffer: 64 << 20, encoding: 'utf8' }));

function addedToken(id, content) {
  return { id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true };
}

function skeleton(model, normalizer, preTokenizer, added) {
  return { version: '1.0', truncation: null, padding: null, added_tokens: added, normalizer, pre_tokenizer: preTokenizer,
    post_processor: null, decoder: null, model };
}

// The model part of a converted sentencepiece model: Unigram pieces with
// scores, or BPE with the merges recovered from the vocabulary as the
// usual converter recovers them (every split of a piece into two pieces,
// ordered by the score of the piece).
function convertModel(m) {
  if (m.model_type === 'unigram')
    return { type: 'Unigram', unk_id: m.unk_id, vocab: m.pieces.map(([p, s]) => [p, s]), byte_fallback: m.byte_fallback };
  const ids = new Map(m.pieces.map(([p], i) => [p, i]));
  const merges = [];
  for (const [piece, score] of m.pieces) {
    const local = [];
    const chars = Array.from(piece);
    for (let k = 1; k < chars.length; ++k) {
      const l = chars.slice(0, k).join('');
      const r = chars.slice(k).join('');
      if (ids.has(l) && ids.has(r)) local.push([l, r, score]);
    }
    local.sort((x, y) => ids.get(x[0]) - ids.get(y[0]) || ids.get(x[1]) - ids.get(y[1]));
    merges.push(...local);
  }
  merges.sort((x, y) => y[2] - x[2]);
  return { type: 'BPE', dropout: null, unk_token: m.unk_piece, continuing_subword_prefix: null, end_of_word_suffix: null,
    fuse_unk: true, byte_fallback: m.byte_fallback, ignore_merges: false,
    vocab: Object.fromEntries(m.pieces.map(([p], i) => [p, i])), merges: merges.map(([l, r]) => [l, r]) };
}

function specials(m) {
  return m.pieces.map(([p, , kind], i) => [p, kind, i]).filter(([, kind]) => kind === 'unknown' || kind === 'control')
    .map(([p, , i]) => addedToken(i, p));
}

const precompiled = (m) => ({ type: 'Precompiled', precompiled_charsmap: m.charsmap });
const metaspace = (scheme, split = true) => ({ type: 'Metaspace', replacement: '▁', prepend_scheme: scheme, split });
const spaces = { type: 'Replace', pattern: { Regex: ' {2,}' }, content: '▁' };
const stripRight = { type: 'Strip', strip_left: false, strip_right: true };

const fixtures = {};
{
  // The usual converted sentencepiece tokenizer (XLM-R, T5 and the like).
  const m = spm.unigram_nmt_nfkc;
  fixtures.spm_unigram_nmt_nfkc = skeleton(convertModel(m),
    { type: 'Sequence', normalizers: [precompiled(m), stripRight, spaces] }, metaspace('always'), specials(m));
}
{
  // A BPE model with byte fallback, case-folding charsmap, "first" scheme.
  const m = spm.bpe_nfkc_cf;
  fixtures.spm_bpe_nfkc_cf = skeleton(convertModel(m),
    { type: 'Sequence', normalizers: [precompiled(m), { type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' }] },
    metaspace('first', false), specials(m));
}
{
  // Identity normalisation has no charsmap; DeBERTa-style quote rules.
  const m = spm.unigram_identity;
  fixtures.spm_unigram_identity = skeleton(convertModel(m),
    { type: 'Sequence', normalizers: [{ type: 'Replace', pattern: { String: '``' }, content: '"' },
      { type: 'Replace', pattern: { String: "''" }, content: '"' }, stripRight] },
    { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, metaspace('always')] }, specials(m));
}
{
  // Crafted rules with overlapping keys behind the NMT control rules, and
  // script boundaries before Metaspace.
  const m = spm.unigram_overlaps;
  fixtures.spm_crafted_overlaps = skeleton(convertModel(m),
    { type: 'Sequence', normalizers: [{ type: 'Nmt' }, precompiled(m), spaces] },
    { type: 'Sequence', pretokenizers: [{ type: 'UnicodeScripts' }, metaspace('never')] }, specials(m));
}
{
  // The older converters' NMT rules and NFKC in place of a charsmap.
  const m = spm.unigram_nmt_nfkc;
  fixtures.spm_nmt_scripts_digits = skeleton(convertModel(m),
    { type: 'Sequence', normalizers: [{ type: 'Nmt' }, { type: 'NFKC' }, { type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' }] },
    { type: 'Sequence', pretokenizers: [{ type: 'UnicodeScripts' }, { type: 'Digits', individual_digits: true },
      metaspace('first')] }, specials(m));
}
{
  // ByteLevel as a normalizer, with fixed-length pieces, on the byte-level
  // BPE of the other fixtures.
  const bpe = JSON.parse(fs.readFileSync(path.join(out, 'bpe_byte_level.json'), 'utf8'));
  fixtures.byte_level_normalizer_fixed_length = skeleton(bpe.model,
    { type: 'Sequence', normalizers: [{ type: 'NFC' }, { type: 'ByteLevel' }] },
    { type: 'Sequence', pretokenizers: [{ type: 'Split', pattern: { String: 'Ġ' }, behavior: 'MergedWithNext', invert: false },
      { type: 'FixedLength', length: 7 }] }, []);
}

async function main() {
  const expected = { texts, fixtures: {}, normalized: {} };
  for (const [name, json] of Object.entries(fixtures)) {
    const file = path.join(out, name + '.json');
    tk.Tokenizer.fromString(JSON.stringify(json)).save(file, false);
    const tok = tk.Tokenizer.fromFile(file);
    const ids = [];
    for (const text of texts) ids.push((await tok.encode(text, null, { addSpecialTokens: false })).getIds());
    expected.fixtures[name] = ids;
    const n = tok.getNormalizer();
    expected.normalized[name] = texts.map((t) => n.normalizeString(t));
    console.log(name, fs.statSync(file).size, 'bytes');
  }
  fs.writeFileSync(path.join(out, 'expected_spm.json'), JSON.stringify(expected) + '\n');
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
