#!/usr/bin/env python3
"""Writes a tiny speech model in whisper.cpp's ggml file format, for tests.

No real speech model can be downloaded on the build machines, and the smallest real one is 75 MB.
This file is about 4 MB and lets the real `whisper-cli` load it and run the whole command line the
engine uses (language detection, DTW token timing with the "large.v3.turbo" and "small.en" presets,
full JSON output) in well under a second, ending with exit status 0.

Its weights are zero except the decoder's final layer-norm bias and two rows of the token embedding,
so every step scores end-of-text far above all else and English above the other languages. Decoding
then runs: language detection answers "en"; the first step may not end the text, so it takes the
opening timestamp; the next step ends it. The transcript is therefore empty, deterministically.

Shape: multilingual vocabulary (51866 ids, as large-v3), 80 mel bands, state width 32, one audio
layer with one head (the 1500-step audio context stays cheap), 12 text layers with 16 heads (enough
for the alignment heads of the presets above), 16-bit float weights.

Usage: make-test-whisper-model.py <output file>
"""

import struct
import sys

GGML_FILE_MAGIC = 0x67676D6C
F32, F16 = 0, 1  # ggml type ids, also the file's "ftype" for all-F16 weights

N_VOCAB = 51866
N_AUDIO_CTX = 1500
N_STATE = 32
N_AUDIO_HEAD = 1
N_AUDIO_LAYER = 1
N_TEXT_CTX = 448
N_TEXT_HEAD = 16
N_TEXT_LAYER = 12
N_MELS = 80
N_FFT = 201

# Token ids of a multilingual vocabulary of this size, and the scores the model gives them.
TOKEN_EOT = 50257
TOKEN_LANG_EN = 50259
SCORES = {TOKEN_EOT: 30.0, TOKEN_LANG_EN: 10.0}


def gpt2_byte_order():
    """The 256 single-byte tokens in GPT-2's id order (the printable bytes first)."""
    first = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    rest = [b for b in range(256) if b not in first]
    return [bytes([b]) for b in first + rest]


def tensors():
    """(name, ggml shape with the fastest axis first, ggml type) of every weight the loader expects."""
    out = [
        ("encoder.positional_embedding", (N_STATE, N_AUDIO_CTX), F32),
        ("encoder.conv1.weight", (3, N_MELS, N_STATE), F16),
        ("encoder.conv1.bias", (1, N_STATE), F32),
        ("encoder.conv2.weight", (3, N_STATE, N_STATE), F16),
        ("encoder.conv2.bias", (1, N_STATE), F32),
        ("encoder.ln_post.weight", (N_STATE,), F32),
        ("encoder.ln_post.bias", (N_STATE,), F32),
    ]

    def block(prefix, attn):
        return [
            (f"{prefix}.{attn}_ln.weight", (N_STATE,), F32),
            (f"{prefix}.{attn}_ln.bias", (N_STATE,), F32),
            (f"{prefix}.{attn}.query.weight", (N_STATE, N_STATE), F16),
            (f"{prefix}.{attn}.query.bias", (N_STATE,), F32),
            (f"{prefix}.{attn}.key.weight", (N_STATE, N_STATE), F16),
            (f"{prefix}.{attn}.value.weight", (N_STATE, N_STATE), F16),
            (f"{prefix}.{attn}.value.bias", (N_STATE,), F32),
            (f"{prefix}.{attn}.out.weight", (N_STATE, N_STATE), F16),
            (f"{prefix}.{attn}.out.bias", (N_STATE,), F32),
        ]

    def mlp(prefix):
        return [
            (f"{prefix}.mlp_ln.weight", (N_STATE,), F32),
            (f"{prefix}.mlp_ln.bias", (N_STATE,), F32),
            (f"{prefix}.mlp.0.weight", (N_STATE, 4 * N_STATE), F16),
            (f"{prefix}.mlp.0.bias", (4 * N_STATE,), F32),
            (f"{prefix}.mlp.2.weight", (4 * N_STATE, N_STATE), F16),
            (f"{prefix}.mlp.2.bias", (N_STATE,), F32),
        ]

    for i in range(N_AUDIO_LAYER):
        out += mlp(f"encoder.blocks.{i}") + block(f"encoder.blocks.{i}", "attn")
    out += [
        ("decoder.positional_embedding", (N_STATE, N_TEXT_CTX), F32),
        ("decoder.token_embedding.weight", (N_STATE, N_VOCAB), F16),
        ("decoder.ln.weight", (N_STATE,), F32),
        ("decoder.ln.bias", (N_STATE,), F32),
    ]
    for i in range(N_TEXT_LAYER):
        p = f"decoder.blocks.{i}"
        out += mlp(p) + block(p, "attn") + block(p, "cross_attn")
    return out


def data(name, shape, kind):
    count = 1
    for n in shape:
        count *= n
    size = 4 if kind == F32 else 2
    raw = bytearray(count * size)
    if name == "decoder.ln.bias":
        # The decoder's output is this bias alone (all other weights are zero), so each token's
        # score is its embedding row's first number.
        struct.pack_into("<f", raw, 0, 1.0)
    elif name == "decoder.token_embedding.weight":
        for token, score in SCORES.items():
            struct.pack_into("<e", raw, token * N_STATE * size, score)
    return bytes(raw)


def write(path):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", GGML_FILE_MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER,
                            N_TEXT_CTX, N_STATE, N_TEXT_HEAD, N_TEXT_LAYER, N_MELS, F16))
        # Mel filter bank: zeros are enough, the weights ignore the audio anyway.
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write(bytes(4 * N_MELS * N_FFT))
        # Only the byte tokens are spelled out (the decoder needs " " by name); the loader names
        # the remaining ids itself.
        words = gpt2_byte_order()
        f.write(struct.pack("<i", len(words)))
        for w in words:
            f.write(struct.pack("<I", len(w)) + w)
        for name, shape, kind in tensors():
            encoded = name.encode()
            f.write(struct.pack("<3i", len(shape), len(encoded), kind))
            f.write(struct.pack(f"<{len(shape)}i", *shape))
            f.write(encoded)
            f.write(data(name, shape, kind))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-test-whisper-model.py <output file>")
    write(sys.argv[1])
