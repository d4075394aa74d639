// Regenerates the tokenizer fixtures and their expected ids with the
// reference implementation of the tokenizer.json format.
//   node make_fixtures.js <folder where @anush008/tokenizers is installed>
// (see ref_setup). Writes fixtures/<name>.json and fixtures/expected.json.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const refDir = process.argv[2];
if (!refDir) {
  console.error('usage: node make_fixtures.js <reference install folder>');
  process.exit(2);
}
const tk = require(require.resolve('@anush008/tokenizers', { paths: [path.resolve(refDir)] }));

const here = __dirname;
const out = path.join(here, 'fixtures');
const corpusFile = path.join(here, 'corpus.txt');
const corpusLines = fs.readFileSync(corpusFile, 'utf8').split('\n').filter((l) => l.length > 0);
const handWritten = JSON.parse(fs.readFileSync(path.join(here, 'texts.json'), 'utf8'));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tokfix-'));

const randomTexts = (n, seed) => require('./random_texts')(corpusLines, n, seed);

const texts = handWritten.concat(randomTexts(400, 2024));

const BERT_SPECIALS = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'];

function addedToken(id, content, opts = {}) {
  const special = opts.special ?? true;
  return {
    id,
    content,
    single_word: opts.single_word ?? false,
    lstrip: opts.lstrip ?? false,
    rstrip: opts.rstrip ?? false,
    normalized: opts.normalized ?? !special,
    special,
  };
}

function skeleton(model, normalizer, preTokenizer, added) {
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: added || [],
    normalizer: normalizer ?? null,
    pre_tokenizer: preTokenizer ?? null,
    post_processor: null,
    decoder: null,
    model,
  };
}

// The normalizer and pre-tokenizer objects of the reference for a config.
function components(normalizer, preTokenizer) {
  const json = skeleton({ type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##',
    max_input_chars_per_word: 100, vocab: { '[UNK]': 0 } }, normalizer, preTokenizer);
  const t = tk.Tokenizer.fromString(JSON.stringify(json));
  return { normalizer: t.getNormalizer(), preTokenizer: t.getPreTokenizer() };
}

// The words of the corpus as the given normalizer and pre-tokenizer see them.
function corpusWords(normalizer, preTokenizer) {
  const c = components(normalizer, preTokenizer);
  const words = [];
  for (const line of corpusLines) {
    const s = c.normalizer ? c.normalizer.normalizeString(line) : line;
    if (c.preTokenizer) for (const [w] of c.preTokenizer.preTokenizeString(s)) words.push(w);
    else words.push(s);
  }
  return words;
}

// Trains a model with the reference's own trainer and returns its JSON.
function referenceTrain(model, normalizer, preTokenizer) {
  const json = skeleton({ type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##',
    max_input_chars_per_word: 100, vocab: { '[UNK]': 0 } }, normalizer, preTokenizer);
  const t = tk.Tokenizer.fromString(JSON.stringify(json));
  t.setModel(model);
  t.train([corpusFile]);
  const file = path.join(tmp, 'trained.json');
  t.save(file, false);
  return JSON.parse(fs.readFileSync(file, 'utf8')).model;
}

// A small BPE trainer, for the options the reference trainer cannot be given.
function trainBpe(words, { prefix = null, suffix = null, merges: count, extra = [] }) {
  const counts = new Map();
  for (const w of words) counts.set(w, (counts.get(w) || 0) + 1);
  const split = [];
  const vocab = new Map();
  const addTok = (t) => { if (!vocab.has(t)) vocab.set(t, vocab.size); };
  for (const t of extra) addTok(t);
  for (const [w, n] of counts) {
    const chars = Array.from(w);
    const syms = chars.map((c, i) => (i > 0 && prefix ? prefix : '') + c + (i === chars.length - 1 && suffix ? suffix : ''));
    split.push({ syms, n });
  }
  const alphabet = new Set();
  for (const { syms } of split) for (const s of syms) alphabet.add(s);
  for (const s of [...alphabet].sort()) addTok(s);
  const merges = [];
  for (let k = 0; k < count; ++k) {
    const pairs = new Map();
    for (const { syms, n } of split)
      for (let i = 0; i + 1 < syms.length; ++i) {
        const key = syms[i] + '\u0000' + syms[i + 1];
        pairs.set(key, (pairs.get(key) || 0) + n);
      }
    let best = null;
    for (const [key, n] of pairs) if (!best || n > best[1] || (n === best[1] && key < best[0])) best = [key, n];
    if (!best) break;
    const [a, b] = best[0].split('\u0000');
    const joined = a + (prefix && b.startsWith(prefix) ? b.slice(prefix.length) : b);
    merges.push([a, b]);
    addTok(joined);
    for (const entry of split) {
      const s = entry.syms;
      const next = [];
      for (let i = 0; i < s.length; ++i) {
        if (i + 1 < s.length && s[i] === a && s[i + 1] === b) { next.push(joined); ++i; } else next.push(s[i]);
      }
      entry.syms = next;
    }
  }
  return { vocab: Object.fromEntries(vocab), merges };
}

function withSpecialsFirst(vocab, specials) {
  const outVocab = {};
  specials.forEach((s, i) => { outVocab[s] = i; });
  const rest = Object.entries(vocab).filter(([t]) => !specials.includes(t)).sort((x, y) => x[1] - y[1]);
  rest.forEach(([t], i) => { outVocab[t] = specials.length + i; });
  return outVocab;
}

// Keeps the first `keep` merges of a trained BPE and the vocabulary they need.
function trimBpe(model, keep) {
  const merges = model.merges.slice(0, keep).map((m) => (typeof m === 'string' ? m.split(' ') : m));
  const needed = new Set();
  const byId = Object.entries(model.vocab).sort((x, y) => x[1] - y[1]);
  const mergedCount = model.merges.length;
  const base = byId.length - mergedCount;
  byId.slice(0, base).forEach(([t]) => needed.add(t));
  for (const [a, b] of merges) { needed.add(a); needed.add(b); needed.add(a + b); }
  const vocab = {};
  byId.filter(([t]) => needed.has(t)).forEach(([t], i) => { vocab[t] = i; });
  return { ...model, vocab, merges };
}

const BYTE_ALPHABET = tk.byteLevelAlphabet();

const fixtures = {};

// --- WordPiece ---------------------------------------------------------
{
  const bertNorm = { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true };
  const bertPre = { type: 'BertPreTokenizer' };
  const trained = referenceTrain(tk.WordPiece.init({ '[UNK]': 0 }, { unkToken: '[UNK]' }), bertNorm, bertPre);
  const vocab = withSpecialsFirst(trained.vocab, BERT_SPECIALS);
  // Keep about the first 700 ids so that rarer words split into pieces.
  const small = Object.fromEntries(Object.entries(vocab).filter(([, id]) => id < 700));
  const model = { ...trained, unk_token: '[UNK]', vocab: small };
  const added = BERT_SPECIALS.map((s, i) => addedToken(i, s));
  const n = Object.keys(small).length;
  added.push(addedToken(n, 'hello world', { special: false, normalized: true }));
  added.push(addedToken(n + 1, 'ok', { special: false, single_word: true, normalized: true }));
  added.push(addedToken(n + 2, '<sep2>', { special: true, rstrip: true, lstrip: true }));
  fixtures.wordpiece_bert = skeleton(model, bertNorm, bertPre, added);

  fixtures.wordpiece_cased = skeleton(
    { ...model, max_input_chars_per_word: 20 },
    { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: false, lowercase: false },
    { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, { type: 'Punctuation', behavior: 'Isolated' }] },
    [...BERT_SPECIALS.map((s, i) => addedToken(i, s, { lstrip: s === '[MASK]' })),
      // The file's id is wrong on purpose: the loader numbers new tokens itself.
      addedToken(5000, '<extra>', { special: false, normalized: false })]);

  // Truncation, padding, a post-processor and a decoder, as files ship them.
  fixtures.wordpiece_truncated_padded = {
    ...skeleton(model, bertNorm, bertPre, added),
    truncation: { direction: 'Left', max_length: 9, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: { Fixed: 6 }, direction: 'Left', pad_to_multiple_of: 4, pad_id: 0, pad_type_id: 0, pad_token: '[PAD]' },
    post_processor: { type: 'BertProcessing', sep: ['[SEP]', 3], cls: ['[CLS]', 2] },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
  };

  fixtures.wordpiece_nfd_strip = skeleton(
    model,
    { type: 'Sequence', normalizers: [{ type: 'NFD' }, { type: 'StripAccents' }, { type: 'Lowercase' }] },
    { type: 'Sequence', pretokenizers: [{ type: 'Whitespace' }, { type: 'Digits', individual_digits: true }] },
    BERT_SPECIALS.map((s, i) => addedToken(i, s)));

  fixtures.wordpiece_strip_accents_only = skeleton(
    model,
    { type: 'BertNormalizer', clean_text: false, handle_chinese_chars: true, strip_accents: true, lowercase: false },
    { type: 'Sequence', pretokenizers: [{ type: 'Punctuation', behavior: 'Contiguous' }, { type: 'WhitespaceSplit' },
      { type: 'Digits', individual_digits: false }] },
    BERT_SPECIALS.map((s, i) => addedToken(i, s, { normalized: true })));

  fixtures.wordpiece_split_behaviors = skeleton(
    model,
    { type: 'Sequence', normalizers: [{ type: 'NFKC' }, { type: 'Lowercase' },
      { type: 'Replace', pattern: { String: 'ß' }, content: 'ss' },
      { type: 'Replace', pattern: { String: '...' }, content: '…' }, { type: 'Replace', pattern: { String: '(*)' }, content: '' },
      { type: 'Replace', pattern: { Regex: '\\s{2,}' }, content: ' ' }, { type: 'Strip', strip_left: true, strip_right: true }] },
    { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { String: ' ' }, behavior: 'MergedWithNext', invert: false },
      { type: 'Split', pattern: { Regex: '\\p{P}' }, behavior: 'MergedWithPrevious', invert: false },
      { type: 'Split', pattern: { Regex: '\\d' }, behavior: 'Contiguous', invert: false },
      { type: 'Split', pattern: { Regex: '\\s+' }, behavior: 'Removed', invert: false },
      { type: 'Split', pattern: { Regex: '[^aeiou]+' }, behavior: 'Removed', invert: true },
      { type: 'Split', pattern: { String: 'ou' }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { String: '.' }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { String: '$' }, behavior: 'MergedWithNext', invert: true }] },
    BERT_SPECIALS.map((s, i) => addedToken(i, s)));
}

// --- BPE -------------------------------------------------------------
{
  // Byte-level BPE trained by the reference, ModernBERT-like special tokens.
  const pre = { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true };
  const trained = referenceTrain(tk.BPE.empty(), { type: 'NFC' }, pre);
  const trimmed = trimBpe(trained, 900);
  // Every byte must have a symbol, or unseen characters would vanish.
  const vocab = { ...trimmed.vocab };
  for (const ch of BYTE_ALPHABET) if (!(ch in vocab)) vocab[ch] = Object.keys(vocab).length;
  const model = { ...trimmed, vocab };
  let next = Object.keys(vocab).length;
  const added = [
    addedToken(next++, '<|endoftext|>'),
    addedToken(next++, '[UNK]'),
    addedToken(next++, '[CLS]'),
    addedToken(next++, '[SEP]'),
    addedToken(next++, '[PAD]'),
    addedToken(next++, '[MASK]', { lstrip: true }),
  ];
  fixtures.bpe_byte_level = skeleton(model, { type: 'NFC' }, pre, added);

  // The same with "a b" merges and a prefix space, GPT-2 style.
  const legacy = { ...model, merges: model.merges.map(([a, b]) => `${a} ${b}`) };
  fixtures.bpe_byte_level_legacy = skeleton(legacy, null,
    { type: 'ByteLevel', add_prefix_space: true, trim_offsets: false, use_regex: true },
    [addedToken(Object.keys(vocab).length, '<|endoftext|>'), addedToken(Object.keys(vocab).length + 1, '[MASK]', { normalized: false, special: false })]);

  // Split with a GPT-4 style pattern before byte mapping without regex.
  const gpt4 = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  fixtures.bpe_split_gpt4 = skeleton(model, null,
    { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: gpt4 }, behavior: 'Isolated', invert: false },
      { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: false }] },
    added);

  // Llama-style: "▁" for spaces by normalizer, byte fallback, fused unknowns.
  const llamaNorm = { type: 'Sequence', normalizers: [{ type: 'Prepend', prepend: '▁' }, { type: 'Replace', pattern: { String: ' ' }, content: '▁' }] };
  const bytes = [];
  for (let b = 0; b < 256; ++b) bytes.push('<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>');
  // Leave a few bytes out so that unknown fallback is exercised too.
  const someBytes = bytes.filter((_, b) => b < 0xF0);
  const llama = trainBpe(corpusWords(llamaNorm, null), { merges: 600, extra: ['<unk>', '<s>', '</s>', ...someBytes] });
  fixtures.bpe_llama_byte_fallback = skeleton(
    { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: true, ignore_merges: false, vocab: llama.vocab, merges: llama.merges },
    llamaNorm, null,
    [addedToken(0, '<unk>'), addedToken(1, '<s>'), addedToken(2, '</s>')]);

  // Prefix and suffix, unknown tokens not fused, Whitespace words.
  const words = corpusWords({ type: 'Lowercase' }, { type: 'Whitespace' });
  const affix = trainBpe(words, { prefix: '##', suffix: '</w>', merges: 500, extra: ['[UNK]'] });
  fixtures.bpe_affixes_unk = skeleton(
    { type: 'BPE', dropout: null, unk_token: '[UNK]', continuing_subword_prefix: '##', end_of_word_suffix: '</w>',
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab: affix.vocab, merges: affix.merges },
    { type: 'Lowercase' }, { type: 'Whitespace' }, [addedToken(0, '[UNK]')]);

  const plain = trainBpe(words, { suffix: '</w>', merges: 400, extra: ['[UNK]'] });
  fixtures.bpe_suffix_fused_ignore_merges = skeleton(
    { type: 'BPE', dropout: null, unk_token: '[UNK]', continuing_subword_prefix: null, end_of_word_suffix: '</w>',
      fuse_unk: true, byte_fallback: false, ignore_merges: true, vocab: plain.vocab, merges: plain.merges },
    { type: 'Sequence', normalizers: [{ type: 'NFKD' }, { type: 'Lowercase' }] },
    { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, { type: 'Punctuation', behavior: 'Removed' },
      { type: 'CharDelimiterSplit', delimiter: '-' }] },
    [addedToken(0, '[UNK]')]);

  const noUnk = trainBpe(words, { merges: 300 });
  fixtures.bpe_no_unk = skeleton(
    { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab: noUnk.vocab, merges: noUnk.merges },
    { type: 'Lowercase' }, { type: 'Whitespace' }, []);
}

// --- Unigram -----------------------------------------------------------
{
  const meta = { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true };
  const trained = referenceTrain(tk.Unigram.empty(), { type: 'NFKC' }, meta);
  // Put an unknown piece first, the way sentencepiece models do.
  const vocab = [['<unk>', 0.0], ['[CLS]', 0.0], ['[SEP]', 0.0], ['[PAD]', 0.0], ['[MASK]', 0.0], ...trained.vocab];
  const specials = ['<unk>', '[CLS]', '[SEP]', '[PAD]', '[MASK]'].map((s, i) => addedToken(i, s));
  const model = { type: 'Unigram', unk_id: 0, vocab, byte_fallback: false };
  fixtures.unigram_metaspace = skeleton(model, { type: 'NFKC' }, meta, specials);

  fixtures.unigram_first_no_split = skeleton(model,
    { type: 'Sequence', normalizers: [{ type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' }, { type: 'NFC' }] },
    { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: false }, specials);

  // Normalizers that drop leading characters: the first word then no longer
  // begins at the start of the text, so "first" adds no prefix there.
  fixtures.unigram_first_stripped = skeleton(model,
    { type: 'Sequence', normalizers: [
      { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: true, lowercase: false },
      { type: 'Strip', strip_left: true, strip_right: false }] },
    { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: true }, specials);

  fixtures.unigram_never_legacy = skeleton(model, { type: 'NFKC' },
    { type: 'Sequence', pretokenizers: [{ type: 'Digits', individual_digits: true },
      { type: 'Metaspace', replacement: '▁', add_prefix_space: false, prepend_scheme: 'never' }] }, specials);

  const bytes = [];
  for (let b = 0; b < 256; ++b) bytes.push(['<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>', -30.0]);
  fixtures.unigram_byte_fallback = skeleton(
    { type: 'Unigram', unk_id: 0, vocab: [...vocab, ...bytes], byte_fallback: true },
    { type: 'NFKC' }, meta, specials.map((t) => (t.content === '[MASK]' ? { ...t, lstrip: true, rstrip: true } : t)));
}

// --- WordLevel -----------------------------------------------------------
{
  const norm = { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true };
  const pre = { type: 'BertPreTokenizer' };
  const trained = referenceTrain(tk.WordLevel.init({ '[UNK]': 0 }, { unkToken: '[UNK]' }), norm, pre);
  const vocab = withSpecialsFirst(trained.vocab, BERT_SPECIALS);
  fixtures.word_level = skeleton({ ...trained, unk_token: '[UNK]', vocab }, norm, pre,
    BERT_SPECIALS.map((s, i) => addedToken(i, s)));
}

// Scores written with 17 digits, for which the reference's number reading
// differs from correct rounding in the last bit; with correct rounding the
// two paths y|x|xx and y|xx|x of "yxxx" tie, with the reference's they do not.
const rawFixtures = {
  unigram_float_ties: '{"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,' +
    '"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,"model":{"type":"Unigram",' +
    '"unk_id":0,"vocab":[["<unk>",0.0],["y",-3.8619755442072986],["x",-5.4859992919720131],' +
    '["xx",-5.6250020201393720]],"byte_fallback":false}}',
};

// --- write ---------------------------------------------------------------
async function main() {
  fs.mkdirSync(out, { recursive: true });
  const expected = { texts, fixtures: {}, token_ids: {} };
  const lookups = ['[MASK]', '[CLS]', '[PAD]', '<unk>', 'hello world', '<extra>', '<|endoftext|>', 'the', '##s', 'Ġthe',
    '▁the', 'e', '<0x41>', 'zzzqqq', ''];
  for (const name of Object.keys(rawFixtures)) fixtures[name] = null;
  for (const [name, json] of Object.entries(fixtures)) {
    const file = path.join(out, name + '.json');
    // Let the reference write the file in its own form where the form does
    // not matter; the legacy fixture keeps its "a b" merges.
    if (name in rawFixtures) {
      fs.writeFileSync(file, rawFixtures[name]);
    } else if (name.endsWith('_legacy')) {
      fs.writeFileSync(file, JSON.stringify(json));
    } else {
      tk.Tokenizer.fromString(JSON.stringify(json)).save(file, false);
    }
    const tok = tk.Tokenizer.fromFile(file);
    const ids = [];
    for (const text of texts) {
      const enc = await tok.encode(text, null, { addSpecialTokens: false });
      ids.push(enc.getIds());
    }
    expected.fixtures[name] = ids;
    expected.token_ids[name] = Object.fromEntries(lookups.map((s) => [s, tok.tokenToId(s) ?? null]));
    console.log(name, fs.statSync(file).size, 'bytes');
  }
  fs.writeFileSync(path.join(out, 'expected.json'), JSON.stringify(expected) + '\n');
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
