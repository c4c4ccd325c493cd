"""Writes a whisper.cpp model file (the ggml format the speech model is shipped in) for tests and benchmarks.

    /usr/bin/python3 tests/support/make_whisper_model.py OUTPUT [--dims small|production] [--seed N]
        [--ftype f16|f32] [--say TOKEN]...

The file holds the header, mel filters, a vocabulary and every tensor whisper.cpp's loader expects, so
whisper.cpp loads it and runs it end to end. The weights are pseudo-random and depend only on --seed.

--dims small (the default) is a few megabytes and runs in milliseconds; --dims production has the
dimensions of the small multilingual model that Korvo downloads (a benchmark quantizes it with
whisper-quantize). Both have the multilingual vocabulary size, so whisper.cpp finds its special tokens
(end of text, start of transcript, the language and task tokens, no timestamps) where it derives them
from the vocabulary size.

--ftype f32 stores every tensor as 32-bit floats instead of 16-bit ones: whisper.cpp loads such a file and
then ends the process inside the encoder, which is what a damaged download must never reach.

--say TOKEN (repeatable) wires the decoder so that, whatever the audio, it says these tokens in order and
then ends: the attention outputs are zero and the first block's feed-forward layer maps each token to the
next. Each token is one vocabulary entry (a leading space is part of it); "\\xNN" in a token stands for the
raw byte NN. A token may appear only once.

Prints "<size> <sha256>" of the written file. The file is written under a temporary name and renamed.
"""
import argparse
import hashlib
import math
import os
import random
import re
import struct
import sys

GGML_MAGIC = 0x67676D6C
FTYPE = {"f32": 0, "f16": 1}

DIMS = {
    # One layer each keeps a run short (two text layers would make whisper.cpp take it for a distilled model).
    "small": dict(n_vocab=51865, n_audio_ctx=64, n_audio_state=64, n_audio_head=2, n_audio_layer=1,
                  n_text_ctx=128, n_text_state=64, n_text_head=2, n_text_layer=1, n_mels=80),
    "production": dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=768, n_audio_head=12, n_audio_layer=12,
                       n_text_ctx=448, n_text_state=768, n_text_head=12, n_text_layer=12, n_mels=80),
}
HPARAM_ORDER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                "n_text_state", "n_text_head", "n_text_layer", "n_mels"]

SAMPLE_RATE = 16000
N_FFT = 400
FILE_VOCAB = 50257  # entries written; whisper.cpp adds the special tokens up to n_vocab itself

# Random 16-bit floats: the low byte is any mantissa; the high byte keeps the sign and two mantissa bits
# and gets an exponent of 8..11, so every value lies in +-[2^-7, 2^-3), small enough for stable layers.
HIGH_BYTE = bytes((r & 0x83) | ((8 + ((r >> 2) & 3)) << 2) for r in range(256))


def special_tokens(n_vocab):
    """The ids whisper.cpp gives its special tokens for a multilingual vocabulary of n_vocab entries."""
    if n_vocab < 51865:
        raise SystemExit("make_whisper_model: only multilingual vocabularies (n_vocab >= 51865) are made")
    shift = (n_vocab - 51765 - 1) - 98  # languages beyond the first 98
    return dict(eot=50257, sot=50258, translate=50357 + shift, transcribe=50358 + shift, solm=50359 + shift,
                prev=50360 + shift, nosp=50361 + shift, no_timestamps=50362 + shift, beg=50363 + shift)


def mel_filters(n_mels):
    """Triangular filters on the mel scale over the n_fft/2+1 frequency bins, as whisper's are."""
    n_bins = N_FFT // 2 + 1
    mel = lambda hz: 2595.0 * math.log10(1.0 + hz / 700.0)
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)
    top = mel(SAMPLE_RATE / 2)
    edges = [hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    bins = [SAMPLE_RATE / 2 * i / (n_bins - 1) for i in range(n_bins)]
    rows = []
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        row = []
        for f in bins:
            rise = (f - lo) / (mid - lo)
            fall = (hi - f) / (hi - mid)
            row.append(max(0.0, min(rise, fall)) * 2.0 / (hi - lo))
        rows.append(row)
    return rows


def parse_token(text):
    data = text.encode("utf-8")
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), data)


def vocabulary(said):
    """FILE_VOCAB entries: every single byte first (so any prompt can be tokenized, and " " exists for
    whisper.cpp's blank suppression), then the said tokens, then made-up words."""
    words = [bytes([b]) for b in range(256)]
    ids = {}
    for token in said:
        if len(token) == 1:
            ids[token] = token[0]
        else:
            ids[token] = len(words)
            words.append(token)
    taken = set(words)
    syllables = [c + v for c in "bdfghklmnprstvz" for v in "aeiou"]
    n = 0
    while len(words) < FILE_VOCAB:
        i, parts = n, []
        while True:
            parts.append(syllables[i % len(syllables)])
            i //= len(syllables)
            if i == 0:
                break
        n += 1
        word = ((" " if n % 2 else "") + "".join(parts)).encode()
        if len(word) > 1 and word not in taken:
            taken.add(word)
            words.append(word)
    return words, ids


class Weights:
    def __init__(self, seed, wide):
        self.rng = random.Random(seed)
        self.wide = wide  # True: every tensor in f32

    def random_f16(self, n):
        out = bytearray(2 * n)
        out[0::2] = self.rng.randbytes(n)
        out[1::2] = self.rng.randbytes(n).translate(HIGH_BYTE)
        return out

    def random(self, n, f16):
        data = self.random_f16(n)
        if f16:
            return data
        out = bytearray()
        step = 1 << 20
        for start in range(0, n, step):
            count = min(step, n - start)
            out += struct.pack("<%df" % count, *struct.unpack_from("<%de" % count, data, 2 * start))
        return out


def constant(n, value, f16):
    return struct.pack("<e" if f16 else "<f", value) * n


def tensor_plan(h, f16_weights):
    """(name, dims as ggml counts them with the innermost first, stored as f16) in a checkpoint's order."""
    a, t, ctx_a, ctx_t = h["n_audio_state"], h["n_text_state"], h["n_audio_ctx"], h["n_text_ctx"]
    w = f16_weights
    plan = [("encoder.positional_embedding", [a, ctx_a], False),
            ("encoder.conv1.weight", [3, h["n_mels"], a], w), ("encoder.conv1.bias", [1, a], False),
            ("encoder.conv2.weight", [3, a, a], w), ("encoder.conv2.bias", [1, a], False)]

    def attention(prefix, n):
        return [(prefix + ".query.weight", [n, n], w), (prefix + ".query.bias", [n], False),
                (prefix + ".key.weight", [n, n], w),
                (prefix + ".value.weight", [n, n], w), (prefix + ".value.bias", [n], False),
                (prefix + ".out.weight", [n, n], w), (prefix + ".out.bias", [n], False)]

    def block(prefix, n, cross):
        out = attention(prefix + ".attn", n)
        out += [(prefix + ".attn_ln.weight", [n], False), (prefix + ".attn_ln.bias", [n], False)]
        if cross:
            out += attention(prefix + ".cross_attn", n)
            out += [(prefix + ".cross_attn_ln.weight", [n], False), (prefix + ".cross_attn_ln.bias", [n], False)]
        out += [(prefix + ".mlp.0.weight", [n, 4 * n], w), (prefix + ".mlp.0.bias", [4 * n], False),
                (prefix + ".mlp.2.weight", [4 * n, n], w), (prefix + ".mlp.2.bias", [n], False),
                (prefix + ".mlp_ln.weight", [n], False), (prefix + ".mlp_ln.bias", [n], False)]
        return out

    for i in range(h["n_audio_layer"]):
        plan += block("encoder.blocks.%d" % i, a, False)
    plan += [("encoder.ln_post.weight", [a], False), ("encoder.ln_post.bias", [a], False),
             ("decoder.positional_embedding", [t, ctx_t], False),
             ("decoder.token_embedding.weight", [t, h["n_vocab"]], w)]
    for i in range(h["n_text_layer"]):
        plan += block("decoder.blocks.%d" % i, t, True)
    plan += [("decoder.ln.weight", [t], False), ("decoder.ln.bias", [t], False)]
    return plan


class Wiring:
    """Decoder weights that say a fixed chain of tokens: chain[i] is followed by chain[i+1].

    Token chain[i] is embedded as 1 at coordinate i (its "in" place) and 1 at coordinate half+i (its "out"
    place). The first block's feed-forward unit i fires on coordinate i and adds 100 at half+i+1; the final
    norm then points at chain[i+1]'s out place, whose logit (about 60) outweighs every other token's."""

    def __init__(self, chain, h):
        self.chain = chain
        self.n = h["n_text_state"]
        self.half = self.n // 2
        if len(chain) > self.half:
            raise SystemExit("make_whisper_model: at most %d tokens can be said" % (self.half - 2))

    def tensor(self, name, count, f16):
        n, half = self.n, self.half
        if name == "decoder.token_embedding.weight":
            data = bytearray(constant(count, 0.0, f16))
            for i, token in enumerate(self.chain):
                put(data, f16, token * n + i, 1.0)
                put(data, f16, token * n + half + i, 1.0)
            return data
        if name == "decoder.positional_embedding":
            return constant(count, 0.0, f16)
        if name == "decoder.ln.weight":
            return constant(count, 8.0, f16)
        if name == "decoder.blocks.0.mlp.0.weight":  # [4n rows of n]
            data = bytearray(constant(count, 0.0, f16))
            for i in range(len(self.chain) - 1):
                put(data, f16, i * n + i, 1.0)
            return data
        if name == "decoder.blocks.0.mlp.0.bias":
            return constant(count, -2.5, f16)
        if name == "decoder.blocks.0.mlp.2.weight":  # [n rows of 4n]
            data = bytearray(constant(count, 0.0, f16))
            for i in range(len(self.chain) - 1):
                put(data, f16, (half + i + 1) * 4 * n + i, 100.0)
            return data
        if name.startswith("decoder.") and (name.endswith(".out.weight") or name.endswith(".out.bias")
                                            or name.endswith("mlp.2.weight") or name.endswith("mlp.2.bias")):
            return constant(count, 0.0, f16)  # the blocks add nothing to the token's own embedding
        if name.startswith("decoder.") and name.endswith(("ln.weight",)):
            return constant(count, 1.0, f16)
        if name.startswith("decoder.") and name.endswith(("ln.bias",)):
            return constant(count, 0.0, f16)
        return None


def put(data, f16, index, value):
    if f16:
        struct.pack_into("<e", data, 2 * index, value)
    else:
        struct.pack_into("<f", data, 4 * index, value)


def write_model(path, dims, seed, ftype, said):
    h = DIMS[dims]
    special = special_tokens(h["n_vocab"])
    f16 = ftype == "f16"
    words, said_ids = vocabulary(said)
    wiring = None
    if said:
        if len(set(said)) != len(said):
            raise SystemExit("make_whisper_model: a said token may appear only once")
        wiring = Wiring([special["no_timestamps"]] + [said_ids[t] for t in said] + [special["eot"]], h)
    weights = Weights(seed, not f16)

    temporary = path + ".part"
    digest = hashlib.sha256()
    with open(temporary, "wb") as out:
        def emit(data):
            out.write(data)
            digest.update(data)

        emit(struct.pack("<i", GGML_MAGIC))
        emit(struct.pack("<10i", *[h[k] for k in HPARAM_ORDER]))
        emit(struct.pack("<i", FTYPE[ftype]))

        filters = mel_filters(h["n_mels"])
        emit(struct.pack("<ii", len(filters), len(filters[0])))
        for row in filters:
            emit(struct.pack("<%df" % len(row), *row))

        emit(struct.pack("<i", len(words)))
        for word in words:
            emit(struct.pack("<i", len(word)) + word)

        for name, dims_list, as_f16 in tensor_plan(h, f16):
            count = 1
            for d in dims_list:
                count *= d
            name_bytes = name.encode()
            emit(struct.pack("<iii", len(dims_list), len(name_bytes), 1 if as_f16 else 0))
            emit(struct.pack("<%di" % len(dims_list), *dims_list))
            emit(name_bytes)
            data = wiring.tensor(name, count, as_f16) if wiring else None
            if data is None:
                if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
                    data = constant(count, 1.0, as_f16)
                else:
                    data = weights.random(count, as_f16)
            emit(data)
    os.replace(temporary, path)
    return os.path.getsize(path), digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("--dims", choices=sorted(DIMS), default="small")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ftype", choices=sorted(FTYPE), default="f16")
    parser.add_argument("--say", action="append", default=[], metavar="TOKEN")
    args = parser.parse_args()
    size, sha = write_model(args.output, args.dims, args.seed, args.ftype, [parse_token(t) for t in args.say])
    print(size, sha)


if __name__ == "__main__":
    sys.exit(main())
