"""Writes a tiny local voice in the Kokoro multi-language layout for tests and benchmarks.

    /usr/bin/python3 tests/support/make_kokoro_voice.py FOLDER [--speakers N] [--truncate-voices]
        [--espeak-data link|copy] [--work N]

FOLDER receives model.int8.onnx, voices.bin, tokens.txt, lexicon-us-en.txt and espeak-ng-data, the files the
engine's Kokoro loader reads. The model is an ONNX graph written here protobuf field by protobuf field; it
carries the metadata the loader requires (sample rate, version 2 for the multi-language frontend, number of
speakers, style dimensions) and ignores the phonemes: for a text of T tokens it outputs
floor(T * 600 / speed) samples of a 440 Hz sine at 24000 Hz, whose amplitude is the mean of the speaker's
style vector. Speaker s has every style value 0.2 + 0.01 * s, so the tone's peak tells which speaker spoke.

--truncate-voices cuts the last 100 bytes off voices.bin: the engine then ends the whole process while
loading, as a damaged download would make it do.

--work N gives the model the cost of a real voice for benchmarks: N 256x256 matrix products over one row
for every 256 samples it outputs, whose result is multiplied by zero into the tone (the tone is unchanged).

--espeak-data link (the default) makes espeak-ng-data a symbolic link to Debian's espeak-ng data; copy copies
the part of it the Hindi and English voices read, for archives that must hold real files.

Files are written under temporary names and renamed.
"""
import argparse
import math
import os
import shutil
import struct
import sys

ESPEAK_DATA = "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
ESPEAK_COPIED = ["phontab", "phonindex", "phondata", "intonations", "hi_dict", "en_dict", "lang", "voices"]

SAMPLE_RATE = 24000
SAMPLES_PER_TOKEN = 600
TONE_HZ = 440.0
MAX_TOKENS = 128  # style_dim[0]: the longest token sequence one run takes
STYLE_WIDTH = 4  # style_dim[2]

# One character each, as the multi-language frontend requires; a line holding only an id is the space.
PHONEMES = (list(";:,.!?\"()") + ["\u2014", "\u2026", "\u201c", "\u201d"] + list("abcdefhijklmnopqrstuvwxyz") +
            list("\u0251\u0250\u0252\u00e6\u03b2\u0254\u0255\u00e7\u0256\u00f0\u02a4\u0259\u025a\u025b\u025c"
                 "\u025f\u0261\u0265\u0268\u026a\u029d\u026f\u0270\u014b\u0273\u0272\u0274\u00f8\u0278\u03b8"
                 "\u0153\u0279\u027e\u027b\u0281\u027d\u0282\u0283\u0288\u02a7\u028a\u028b\u028c\u0263\u0264"
                 "\u028d\u03c7\u028e\u0292\u0294\u02c8\u02cc\u02d0\u02b0\u02b2\u0303\u0266\u026d"))
LEXICON = {"hello": "h \u0259 l \u02c8 o \u028a", "world": "w \u02c8 \u025c \u0279 l d", "korvo": "k \u02c8 o \u0279 v o \u028a"}

# ONNX enumerations used below.
FLOAT, INT64 = 1, 7  # TensorProto.DataType
ATTR_INT = 2  # AttributeProto.AttributeType


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return varint((number << 3) | 2) + varint(len(value)) + value


def tensor(name, data_type, dims, raw):
    body = b"".join(field_varint(1, d) for d in dims) + field_varint(2, data_type)
    return body + field_bytes(8, name) + field_bytes(9, raw)


def scalar_float(name, value):
    return tensor(name, FLOAT, [], struct.pack("<f", value))


def scalar_int64(name, value):
    return tensor(name, INT64, [], struct.pack("<q", value))


def attribute_int(name, value):
    return field_bytes(1, name) + field_varint(3, value) + field_varint(20, ATTR_INT)


def node(op, inputs, outputs, attributes=()):
    body = b"".join(field_bytes(1, i) for i in inputs) + b"".join(field_bytes(2, o) for o in outputs)
    body += field_bytes(3, outputs[0] + "_node") + field_bytes(4, op)
    return body + b"".join(field_bytes(5, a) for a in attributes)


def value_info(name, elem_type, dims):
    """dims: ints are fixed sizes, strings are symbolic ones."""
    shape = b""
    for d in dims:
        dim = field_varint(1, d) if isinstance(d, int) else field_bytes(2, d)
        shape += field_bytes(1, dim)
    tensor_type = field_varint(1, elem_type) + field_bytes(2, shape)
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))


def work_nodes(count):
    """Nodes and initializers that cost `count` matrix products per 256 output samples and add zero to the
    tone's amplitude ("work_zero")."""
    nodes = [
        node("Div", ["sample_count", "frame_samples"], ["frame_count"]),
        node("Add", ["frame_count", "one"], ["frames"]),
        node("Unsqueeze", ["frames", "axis_zero"], ["frames_1d"]),
        node("Concat", ["frames_1d", "frame_width"], ["frames_shape"], [attribute_int("axis", 0)]),
        node("Expand", ["work_seed", "frames_shape"], ["work_0"]),
    ]
    for i in range(count):
        nodes.append(node("MatMul", ["work_%d" % i, "work_weights"], ["work_%d" % (i + 1)]))
    nodes += [
        node("ReduceMean", ["work_%d" % count], ["work_mean"], [attribute_int("keepdims", 0)]),
        node("Mul", ["work_mean", "zero_f"], ["work_zero"]),
    ]
    initializers = [
        scalar_int64("frame_samples", 256),
        tensor("axis_zero", INT64, [1], struct.pack("<q", 0)),
        tensor("frame_width", INT64, [1], struct.pack("<q", 256)),
        scalar_float("work_seed", 0.001),
        scalar_float("zero_f", 0.0),
        tensor("work_weights", FLOAT, [256, 256], struct.pack("<f", 1.0 / 256) * (256 * 256)),
    ]
    return nodes, initializers


def model_bytes(speakers, work=0):
    nodes = [
        node("Shape", ["tokens"], ["token_shape"]),
        node("Gather", ["token_shape", "one"], ["token_count"], [attribute_int("axis", 0)]),
        node("Cast", ["token_count"], ["token_count_f"], [attribute_int("to", FLOAT)]),
        node("Mul", ["token_count_f", "samples_per_token"], ["samples_at_speed_1"]),
        node("ReduceMean", ["speed"], ["speed_value"], [attribute_int("keepdims", 0)]),
        node("Div", ["samples_at_speed_1", "speed_value"], ["sample_count_f"]),
        node("Cast", ["sample_count_f"], ["sample_count"], [attribute_int("to", INT64)]),
        node("Range", ["zero", "sample_count", "one"], ["sample_index"]),
        node("Cast", ["sample_index"], ["sample_index_f"], [attribute_int("to", FLOAT)]),
        node("Mul", ["sample_index_f", "radians_per_sample"], ["phase"]),
        node("Sin", ["phase"], ["wave"]),
        node("ReduceMean", ["style"], ["amplitude"], [attribute_int("keepdims", 0)]),
    ]
    initializers = [
        scalar_int64("zero", 0),
        scalar_int64("one", 1),
        scalar_float("samples_per_token", float(SAMPLES_PER_TOKEN)),
        scalar_float("radians_per_sample", 2.0 * math.pi * TONE_HZ / SAMPLE_RATE),
    ]
    if work > 0:
        more_nodes, more_initializers = work_nodes(work)
        nodes += more_nodes + [node("Add", ["amplitude", "work_zero"], ["level"])]
        initializers += more_initializers
        nodes.append(node("Mul", ["wave", "level"], ["audio"]))
    else:
        nodes.append(node("Mul", ["wave", "amplitude"], ["audio"]))
    graph = b"".join(field_bytes(1, n) for n in nodes) + field_bytes(2, "tone")
    graph += b"".join(field_bytes(5, t) for t in initializers)
    graph += field_bytes(11, value_info("tokens", INT64, [1, "token_count"]))
    graph += field_bytes(11, value_info("style", FLOAT, [1, STYLE_WIDTH]))
    graph += field_bytes(11, value_info("speed", FLOAT, [1]))
    graph += field_bytes(12, value_info("audio", FLOAT, ["sample_count"]))

    metadata = {
        "model_type": "kokoro",
        "sample_rate": str(SAMPLE_RATE),
        "version": "2",
        "n_speakers": str(speakers),
        "has_espeak": "1",
        "voice": "en-us",
        "style_dim": "%d,1,%d" % (MAX_TOKENS, STYLE_WIDTH),
        "speaker_names": ",".join("speaker%d" % s for s in range(speakers)),
    }
    model = field_varint(1, 7)  # IR version 7
    model += field_bytes(2, "korvo-tests")
    model += field_bytes(7, graph)
    model += field_bytes(8, field_bytes(1, "") + field_varint(2, 13))  # the default domain at opset 13
    for key, value in metadata.items():
        model += field_bytes(14, field_bytes(1, key) + field_bytes(2, value))
    return model


def voices_bytes(speakers):
    out = bytearray()
    for s in range(speakers):
        out += struct.pack("<f", 0.2 + 0.01 * s) * (MAX_TOKENS * STYLE_WIDTH)
    return bytes(out)


def write_file(path, data):
    temporary = path + ".partial"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def place_espeak_data(folder, mode):
    target = os.path.join(folder, "espeak-ng-data")
    temporary = target + ".partial"
    if os.path.lexists(temporary):
        shutil.rmtree(temporary) if os.path.isdir(temporary) and not os.path.islink(temporary) else os.remove(temporary)
    if mode == "link":
        os.symlink(ESPEAK_DATA, temporary)
    else:
        os.mkdir(temporary)
        for name in ESPEAK_COPIED:
            source = os.path.join(ESPEAK_DATA, name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(temporary, name))
            else:
                shutil.copy2(source, os.path.join(temporary, name))
    if os.path.lexists(target):
        shutil.rmtree(target) if os.path.isdir(target) and not os.path.islink(target) else os.remove(target)
    os.rename(temporary, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--speakers", type=int, default=32)
    parser.add_argument("--truncate-voices", action="store_true")
    parser.add_argument("--espeak-data", choices=["link", "copy"], default="link")
    parser.add_argument("--work", type=int, default=0)
    args = parser.parse_args()
    if args.speakers < 1:
        sys.exit("make_kokoro_voice: --speakers must be at least 1")
    os.makedirs(args.folder, exist_ok=True)

    write_file(os.path.join(args.folder, "model.int8.onnx"), model_bytes(args.speakers, args.work))
    voices = voices_bytes(args.speakers)
    if args.truncate_voices:
        voices = voices[:-100]
    write_file(os.path.join(args.folder, "voices.bin"), voices)
    tokens = "".join("%s %d\n" % (p, i + 1) for i, p in enumerate(PHONEMES)) + "%d\n" % (len(PHONEMES) + 1)
    write_file(os.path.join(args.folder, "tokens.txt"), tokens.encode("utf-8"))
    lexicon = "".join("%s %s\n" % (word, pron) for word, pron in LEXICON.items())
    write_file(os.path.join(args.folder, "lexicon-us-en.txt"), lexicon.encode("utf-8"))
    place_espeak_data(args.folder, args.espeak_data)


if __name__ == "__main__":
    main()
