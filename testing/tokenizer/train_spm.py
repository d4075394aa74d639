#!/usr/bin/python3
# Trains the small sentencepiece models behind the sentencepiece-style
# fixtures, with Debian's python3-sentencepiece, and prints what a converter
# needs of each as one JSON object: pieces with scores and types, the
# normaliser's precompiled charsmap (Base64) and its flags, the trainer's
# model type, unknown id and byte fallback.
#   /usr/bin/python3 train_spm.py <work folder>
# Called by make_spm_fixtures.js; the work folder is scratch.
import base64
import json
import os
import sys

import sentencepiece as spm

work = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(work, exist_ok=True)

# The training corpus: the shared corpus plus lines that put the characters
# the normalisers rewrite into the vocabulary.
extra = [
    "ﬁnal ﬂow ﬃ ① ② ⑩ ㈱ ㍿ ™ ½ ² Ⅻ",
    "ＡＢＣ ａｂｃ １２３ ｶﾀｶﾅ ！？ （括弧）",
    "Café crème brûlée à Noël, façade, naïve, Ångström, São Paulo, Straße",
    "東京は日本の首都です。我们今天去公园散步。한국어는 한글로 씁니다.",
    "Emoji 😀 👍🏽 ❤️ 🇫🇷 and symbols © ® € £ ¥ ∞",
    "tabs\tand\u00a0nbsp\u3000ideographic spaces and\u200bzero width",
]
with open(os.path.join(here, "corpus.txt"), encoding="utf-8") as f:
    lines = [l.rstrip("\n") for l in f if l.strip()]
corpus = os.path.join(work, "train.txt")
with open(corpus, "w", encoding="utf-8") as f:
    for _ in range(3):
        for l in lines + extra:
            f.write(l + "\n")

# Crafted normalisation rules whose keys overlap: "ab" and "abc" share a
# prefix with "a", "ﬁ" is a key and the start of longer ones, and a rule
# maps to nothing. Code points in hex, source TAB target.
rules = os.path.join(work, "overlap_rules.tsv")
with open(rules, "w", encoding="utf-8") as f:
    f.write("61\t41\n")                 # a -> A
    f.write("61 62\t58\n")              # ab -> X
    f.write("61 62 63\t59 5A\n")        # abc -> YZ
    f.write("FB01\t66 69\n")            # ﬁ -> fi
    f.write("FB01 301\t46 49\n")        # ﬁ + acute -> FI
    f.write("65 301\tE9\n")             # e + acute -> é
    f.write("71\t\n")                   # q -> nothing
    f.write("D\t20\n")                  # CR -> space
    f.write("31 32 33 34\t2460\n")      # 1234 -> ①


def read_varint(b, i):
    shift = 0
    v = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i


def fields(b):
    """The (number, value) pairs of one protobuf message, values raw."""
    i = 0
    out = []
    while i < len(b):
        key, i = read_varint(b, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = read_varint(b, i)
        elif wire == 1:
            v, i = b[i:i + 8], i + 8
        elif wire == 2:
            n, i = read_varint(b, i)
            v, i = b[i:i + n], i + n
        elif wire == 5:
            v, i = b[i:i + 4], i + 4
        else:
            raise ValueError("unexpected wire type %d" % wire)
        out.append((num, v))
    return out


def describe(prefix):
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    proto = fields(sp.serialized_model_proto())
    trainer = dict(fields(next(v for n, v in proto if n == 2)))
    normalizer = dict(fields(next(v for n, v in proto if n == 3)))
    pieces = []
    for i in range(sp.get_piece_size()):
        kind = ("unknown" if sp.is_unknown(i) else "control" if sp.is_control(i)
                else "byte" if sp.is_byte(i) else "normal")
        pieces.append([sp.id_to_piece(i), sp.get_score(i), kind])
    return {
        "model_type": {1: "unigram", 2: "bpe"}[trainer.get(3, 1)],
        "unk_id": sp.unk_id(),
        "unk_piece": sp.id_to_piece(sp.unk_id()),
        "byte_fallback": bool(trainer.get(35, 0)),
        "charsmap": base64.b64encode(normalizer.get(2, b"")).decode(),
        "add_dummy_prefix": bool(normalizer.get(3, 1)),
        "pieces": pieces,
    }


models = {
    "unigram_nmt_nfkc": dict(model_type="unigram", vocab_size=800, normalization_rule_name="nmt_nfkc"),
    "bpe_nfkc_cf": dict(model_type="bpe", vocab_size=800, normalization_rule_name="nfkc_cf", byte_fallback=True),
    "unigram_identity": dict(model_type="unigram", vocab_size=800, normalization_rule_name="identity",
                             byte_fallback=True),
    "unigram_overlaps": dict(model_type="unigram", vocab_size=700, normalization_rule_tsv=rules),
}
result = {}
for name, options in models.items():
    prefix = os.path.join(work, name)
    spm.SentencePieceTrainer.train(
        input=corpus, model_prefix=prefix, character_coverage=0.98, seed_sentencepiece_size=20000,
        num_threads=1, minloglevel=2, hard_vocab_limit=False, **options)
    result[name] = describe(prefix)
json.dump(result, sys.stdout, ensure_ascii=False)
