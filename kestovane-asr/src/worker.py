# Local recognizer worker: loads the SenseVoice model once, then answers one JSON request
# per line on stdin with one JSON reply per line on stdout.
import os
import sys

# Replies go to a private copy of the original stdout; fd 1 (and sys.stdout) now lead to
# stderr, so a print from inside a library can never land in the reply stream.
_reply_fd = os.dup(1)
os.dup2(2, 1)
sys.stdout = sys.stderr

# Never import modules from whatever folder the client happens to run in.
try:
    _cwd = os.getcwd()
except OSError:  # the folder is gone; relative entries still name it
    _cwd = None
sys.path[:] = [p for p in sys.path
               if p not in ("", ".") and (_cwd is None or os.path.abspath(p) != _cwd)]

import base64
import binascii
import json
import time

import numpy as np
import sherpa_onnx

SILENCE_RMS = 0.0005
SPEECH_ONSET_RMS = 0.004
MAX_STREAM_BYTES = 16000 * 2 * 60

# A partial result that is nothing but one of these is noise, not speech.
PARTIAL_NOISE = (".", "。", ",", "，", "!", "?")

_reply = os.fdopen(_reply_fd, "w", encoding="utf-8", newline="\n")
_stdin = sys.stdin.buffer

model_dir = sys.argv[1]
threads = int(sys.argv[2])

recognizer = sherpa_onnx.OfflineRecognizer.from_sense_voice(
    model=model_dir + "/" + "model.int8.onnx",
    tokens=model_dir + "/" + "tokens.txt",
    num_threads=threads,
    use_itn=True,
    language="auto",
    provider="cpu",
    debug=False,
)

stream_session = None
stream_buf = bytearray()
stream_speech_started = False


def send(obj):
    _reply.write(json.dumps(obj, ensure_ascii=False))
    _reply.write("\n")
    _reply.flush()


def pcm_to_samples(pcm):
    if len(pcm) % 2 != 0:
        raise ValueError("PCM byte count %d is not a whole number of 16-bit samples" % len(pcm))
    return np.frombuffer(bytes(pcm), dtype="<i2").astype(np.float64) / 32768.0


def rms(samples):
    if samples.size == 0:
        return 0.0
    return float(np.sqrt(np.mean(samples * samples)))


def decode_pcm_bytes(pcm):
    if len(pcm) == 0:
        return "", True
    samples = pcm_to_samples(pcm)
    if samples.size == 0:
        return "", True
    if rms(samples) < SILENCE_RMS:
        return "", True
    s = recognizer.create_stream()
    s.accept_waveform(16000, samples.astype(np.float32))
    recognizer.decode_stream(s)
    return s.result.text.strip(), False


def buffer_stream_bytes(pcm):
    room = MAX_STREAM_BYTES - len(stream_buf)
    if len(pcm) <= room:
        stream_buf.extend(pcm)
    elif room > 0:
        stream_buf.extend(pcm[:room])


def reset_stream(session):
    global stream_session, stream_buf, stream_speech_started
    stream_session = session
    stream_buf = bytearray()
    stream_speech_started = False


def follow_session(req):
    session = req.get("session")
    if session != stream_session:
        reset_stream(session)


def b64_bytes(req):
    text = req.get("pcm_b64")
    if text is None or text == "":
        return b""
    if not isinstance(text, str):
        raise ValueError("pcm_b64 must be a string")
    try:
        pcm = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise ValueError("invalid pcm_b64: %s" % exc) from None
    if len(pcm) % 2 != 0:
        raise ValueError("PCM byte count %d is not a whole number of 16-bit samples" % len(pcm))
    return pcm


def read_wav_data(path):
    # The raw bytes of the "data" chunk, whatever the format chunk says.
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file: " + path)
    pos = 12
    while pos + 8 <= len(data):
        chunk_id = data[pos:pos + 4]
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        if chunk_id == b"data":
            return data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise ValueError("WAV file has no data chunk: " + path)


def elapsed_ms(t0):
    return round((time.perf_counter() - t0) * 1000.0)


def handle(req, t0):
    global stream_speech_started
    if not isinstance(req, dict):
        raise ValueError("request must be a JSON object")
    cmd = req.get("cmd", "wav")

    if cmd == "stream_start":
        reset_stream(req.get("session"))
        return {"ok": True, "text": "", "elapsed_ms": 0}

    if cmd == "stream_push":
        follow_session(req)
        pcm = b64_bytes(req)
        if pcm:
            buffer_stream_bytes(pcm)
            if not stream_speech_started and rms(pcm_to_samples(pcm)) >= SPEECH_ONSET_RMS:
                stream_speech_started = True
        if req.get("decode", True) and stream_speech_started:
            text, silent = decode_pcm_bytes(stream_buf)
            if text in PARTIAL_NOISE:
                text = ""
            return {"ok": True, "text": text, "silent": silent, "elapsed_ms": elapsed_ms(t0)}
        return {"ok": True, "text": "", "silent": True, "elapsed_ms": 0}

    if cmd == "stream_finish":
        follow_session(req)
        pcm = b64_bytes(req)
        if pcm:
            buffer_stream_bytes(pcm)
        text, silent = decode_pcm_bytes(stream_buf)
        reset_stream(None)
        return {"ok": True, "text": text, "silent": silent, "elapsed_ms": elapsed_ms(t0)}

    if cmd == "stream_cancel":
        reset_stream(None)
        return {"ok": True, "text": "", "elapsed_ms": 0}

    path = req.get("wav")
    if path is None:
        raise ValueError("request has no \"wav\" path")
    if not isinstance(path, str):
        raise ValueError("\"wav\" must be a string")
    # The client has checked the format; the frames are taken as 16 kHz mono 16-bit.
    text, silent = decode_pcm_bytes(read_wav_data(path))
    return {"ok": True, "text": text, "silent": silent, "elapsed_ms": elapsed_ms(t0)}


def main():
    send({"ready": True})
    while True:
        raw = _stdin.readline()
        if not raw:
            break
        t0 = time.perf_counter()
        try:
            line = raw.decode("utf-8").strip()
            if not line:
                continue
            reply = handle(json.loads(line), t0)
        except Exception as exc:  # every failure is the reply, the worker keeps serving
            reply = {"ok": False, "error": str(exc) or type(exc).__name__}
        send(reply)


main()
