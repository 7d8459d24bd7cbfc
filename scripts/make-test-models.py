#!/usr/bin/python3
"""Writes tiny stand-ins for the picture matcher and the cut-out model, for tests.

The real model files (hundreds of MB) cannot be downloaded on the build machines. These stand-ins
have the real files' names, inputs and outputs, are a few MB, and behave simply enough that a test
can predict what they answer:

- clip-vit-b16-vision.onnx: "pixel_values" float [n,3,224,224] -> "image_embeds" float [n,512].
  The vector is P^T (mean R, mean G, mean B, 1) over the normalised picture: it points by the
  picture's average colour.
- clip-vit-b16-text.onnx: "input_ids" int64 [n,77] -> "text_embeds" float [n,512].
  The vector is P^T (sum of E[id] over the row), where E gives the start token (0,0,0,1), the colour
  words "red", "green" and "blue" +1 on their own channel and -1 on the other two, and every other
  id nothing. So "a red car" lies closest to a red picture, and no row is all zero.
  P is the same 4 x 512 matrix with orthonormal rows in both models.
- clip-vit-b16-tokenizer.json: a CLIP-style byte-level BPE tokenizer definition in the `tokenizers`
  JSON format (lower-casing, "</w>" word ends, <|startoftext|> 49406 and <|endoftext|> 49407 put
  around each text), with the 512 byte tokens and merges that make each word of WORDS one token.
- birefnet-lite.onnx: "input_image" float [1,3,1024,1024] -> "output_image" float [1,1,1024,1024],
  a 1x1 convolution adding the three normalised channels: bright pixels get high logits, dark ones
  low, so a bright block on a dark photo is the subject.
- birefnet-wrong-size.onnx: the cut-out model's input, but an answer of [1,1,512,512] (the same
  convolution with stride 2): a broken model file, for the check of the answer's size.

Usage: make-test-models.py <output folder>   (needs Debian's python3-onnx)
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

EMBED = 512
CONTEXT = 77
SIDE = 224
CUT_SIDE = 1024
SOT, EOT = 49406, 49407
VOCAB_SIZE = 49408

WORDS = ["a", "photo", "of", "the", "red", "green", "blue", "car", "dog", "cat", "sky", "night", "bright",
         "block", "at", "and"]
COLOURS = {"red": 0, "green": 1, "blue": 2}

OPSET = 13


def projection():
    """4 x 512, orthonormal rows: row k is constant on its own quarter of the columns."""
    p = np.zeros((4, EMBED), dtype=np.float32)
    quarter = EMBED // 4
    for k in range(4):
        p[k, k * quarter:(k + 1) * quarter] = 1.0 / np.sqrt(quarter)
    return p


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vision_model(path):
    nodes = [
        helper.make_node("GlobalAveragePool", ["pixel_values"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["means"], axis=1),
        # A constant 1 beside the three channel means, built from the batch so its size follows n.
        helper.make_node("ReduceSum", ["means", "axis1"], ["row_sum"], keepdims=1),
        helper.make_node("Mul", ["row_sum", "zero"], ["row_zero"]),
        helper.make_node("Add", ["row_zero", "one"], ["ones"]),
        helper.make_node("Concat", ["means", "ones"], ["features"], axis=1),
        helper.make_node("MatMul", ["features", "projection"], ["image_embeds"]),
    ]
    graph = helper.make_graph(
        nodes, "vision_stand_in",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["n", EMBED])],
        [numpy_helper.from_array(np.array([1], np.int64), "axis1"),
         numpy_helper.from_array(np.zeros((1, 1), np.float32), "zero"),
         numpy_helper.from_array(np.ones((1, 1), np.float32), "one"),
         numpy_helper.from_array(projection(), "projection")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path)


def text_model(path, vocab):
    table = np.zeros((VOCAB_SIZE, 4), dtype=np.float32)
    table[SOT, 3] = 1.0
    for word, channel in COLOURS.items():
        row = -np.ones(4, dtype=np.float32)
        row[channel] = 1.0
        row[3] = 0.0
        table[vocab[word + "</w>"]] = row
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("ReduceSum", ["rows", "axis1"], ["features"], keepdims=0),
        helper.make_node("MatMul", ["features", "projection"], ["text_embeds"]),
    ]
    graph = helper.make_graph(
        nodes, "text_stand_in",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["n", CONTEXT])],
        [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, ["n", EMBED])],
        [numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([1], np.int64), "axis1"),
         numpy_helper.from_array(projection(), "projection")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path)


def cutout_model(path, stride=1):
    side = CUT_SIDE // stride
    graph = helper.make_graph(
        [helper.make_node("Conv", ["input_image", "weight", "bias"], ["output_image"], kernel_shape=[1, 1],
                          strides=[stride, stride])],
        "cutout_stand_in",
        [helper.make_tensor_value_info("input_image", TensorProto.FLOAT, [1, 3, CUT_SIDE, CUT_SIDE])],
        [helper.make_tensor_value_info("output_image", TensorProto.FLOAT, [1, 1, side, side])],
        [numpy_helper.from_array(np.ones((1, 3, 1, 1), np.float32), "weight"),
         numpy_helper.from_array(np.zeros((1,), np.float32), "bias")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path)


def byte_symbols():
    """GPT-2's printable stand-in for each byte, in token id order."""
    first = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    rest = [b for b in range(256) if b not in first]
    symbols = {b: chr(b) for b in first}
    for n, b in enumerate(rest):
        symbols[b] = chr(256 + n)
    return [symbols[b] for b in first + rest]


def bpe(word, ranks):
    """Encodes one word the way the BPE model does (lowest-ranked pair first); for the self-check."""
    parts = list(word[:-1]) + [word[-1] + "</w>"]
    while len(parts) > 1:
        pairs = [(ranks.get((a, b), None), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        _, i = min(pairs)
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return parts


def tokenizer(path):
    symbols = byte_symbols()
    vocab = {}
    for s in symbols:
        vocab[s] = len(vocab)
    for s in symbols:
        vocab[s + "</w>"] = len(vocab)
    merges = []
    ranks = {}
    for word in WORDS:
        # Add merges, ranked after all earlier ones, until the word is one token. Earlier words keep
        # their encoding: at each of their steps a lower-ranked merge of their own is still at hand.
        parts = bpe(word, ranks)
        while len(parts) > 1:
            pair = (parts[0], parts[1])
            ranks[pair] = len(merges)
            merges.append(pair)
            vocab.setdefault(pair[0] + pair[1], len(vocab))
            parts = bpe(word, ranks)
    for word in WORDS:
        if bpe(word, ranks) != [word + "</w>"]:
            raise SystemExit(f"make-test-models: '{word}' does not encode to one token")
    vocab["<|startoftext|>"] = SOT
    vocab["<|endoftext|>"] = EOT

    special = dict(single_word=False, lstrip=False, rstrip=False, normalized=True, special=True)
    definition = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [dict(id=SOT, content="<|startoftext|>", **special),
                         dict(id=EOT, content="<|endoftext|>", **special)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split",
             "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|"
                                  "[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},
             "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", EOT],
                           "cls": ["<|startoftext|>", SOT], "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(definition, f, ensure_ascii=False, indent=1)
    return vocab


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-test-models.py <output folder>")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vocab = tokenizer(os.path.join(out, "clip-vit-b16-tokenizer.json"))
    text_model(os.path.join(out, "clip-vit-b16-text.onnx"), vocab)
    vision_model(os.path.join(out, "clip-vit-b16-vision.onnx"))
    cutout_model(os.path.join(out, "birefnet-lite.onnx"))
    cutout_model(os.path.join(out, "birefnet-wrong-size.onnx"), stride=2)


if __name__ == "__main__":
    main()
