#!/usr/bin/python3
"""PyTorch reference of the CPU engine's network.

Reads a layer file on its own (numpy), computes the network with PyTorch in NCHW layout
(H = time, W = frequency) and writes the stems, times the network, or exports it as ONNX (the
weights as initializers; input "spectrum" [4, frames, 2048], output "stems" [S, 4, frames, 2048]).

  cpu_reference.py --layers FILE --frames N --input X.f32 --output Y.f32
  cpu_reference.py --layers FILE --frames N --time RUNS [--threads N]
  cpu_reference.py --layers FILE --frames N --export-onnx MODEL.onnx

The input is 4 x frames x 2048 float32 (re/im of channel 0, then of channel 1); the output holds
3 stems for a 3-head file, else 1. Run it with Debian's /usr/bin/python3 (python3-torch).
"""
import argparse
import statistics
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


class Stream:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        if self.pos + 4 > len(self.data):
            raise ValueError("layer file too short")
        (v,) = struct.unpack_from("<I", self.data, self.pos)
        self.pos += 4
        return v

    def tensor(self):
        rank = self.u32()
        if not 1 <= rank <= 6:
            raise ValueError("bad rank")
        dims = [self.u32() for _ in range(rank)]
        n = int(np.prod(dims))
        end = self.pos + 4 * n
        if end > len(self.data):
            raise ValueError("values past the end")
        v = np.frombuffer(self.data, dtype="<f4", count=n, offset=self.pos).reshape(dims)
        self.pos = end
        return torch.from_numpy(v.copy())

    def norm(self):
        return tuple(self.tensor() for _ in range(4))  # gamma, beta, mean, var

    def unit(self):
        u = {k: self.tensor() for k in ("shortcut", "convA", "convB")}
        for k in ("norm1", "norm2", "norm3", "norm4"):
            u[k] = self.norm()
        u["freqDown"] = self.tensor()
        u["freqUp"] = self.tensor()
        u["shortcut"] = u["shortcut"][:, :, None, None].contiguous()
        u["freqDown"] = u["freqDown"][:, :, None, None].contiguous()
        u["freqUp"] = u["freqUp"][:, :, None, None].contiguous()
        return u

    def units(self):
        return [self.unit() for _ in range(self.u32())]


def read_layer_file(path):
    with open(path, "rb") as f:
        s = Stream(f.read())
    stages = s.u32()
    enc = {"levels": []}
    for _ in range(s.u32()):
        units = s.units()
        norm = s.norm()
        down = s.tensor()
        enc["levels"].append((units, norm, down))
    enc["inputProjection"] = s.tensor()[:, :, None, None].contiguous()
    enc["bottleneck"] = s.units()
    heads = []
    for _ in range(stages - 1):
        levels = []
        for _ in range(s.u32()):
            units = s.units()
            up = s.tensor()
            norm = s.norm()
            levels.append((units, up, norm))
        heads.append((levels, s.tensor()[:, :, None, None].contiguous()))
    return enc, heads


def n(x, norm):
    g, b, m, v = norm
    return F.relu(F.batch_norm(x, m, v, g, b, False, 0.0, 1e-5))


def mix(x, w):
    # Along frequency (W) as a 1x1 convolution over frequency-as-channels: matmul would go to
    # the reference BLAS in Debian's build.
    return F.conv2d(x.permute(0, 3, 1, 2), w).permute(0, 2, 3, 1)


def unit(x, u):
    o = F.conv2d(x, u["shortcut"])
    h = F.conv2d(n(x, u["norm1"]), u["convA"], padding=1)
    b = n(mix(n(h, u["norm2"]), u["freqDown"]), u["norm3"])
    g = n(h + mix(b, u["freqUp"]), u["norm4"])
    return o + F.conv2d(g, u["convB"], padding=1)


def network(enc, heads, X, frames):
    x = X.view(4, frames, 4, 512).permute(0, 2, 1, 3).reshape(1, 16, frames, 512)
    cur = F.conv2d(x, enc["inputProjection"])
    skips = []
    for units, norm, down in enc["levels"]:
        for u in units:
            cur = unit(cur, u)
        skips.append(cur)
        cur = F.conv2d(n(cur, norm), down, stride=2)
    for u in enc["bottleneck"]:
        cur = unit(cur, u)
    bottom = cur
    stems = []
    for levels, proj in heads[: 3 if len(heads) == 3 else 1]:
        y = bottom
        for j, (units, up, norm) in enumerate(levels):
            y = torch.cat([F.conv_transpose2d(n(y, norm), up, stride=2), skips[len(levels) - 1 - j]], 1)
            for u in units:
                y = unit(y, u)
        m = F.conv2d(F.relu(y), proj).view(4, 4, frames, 512).permute(0, 2, 1, 3).reshape(4, frames, 2048)
        planes = []
        for k in range(2):
            xr, xi, mr, mi = X[2 * k], X[2 * k + 1], m[2 * k], m[2 * k + 1]
            planes += [xr * mr - xi * mi, xr * mi + xi * mr]
        stems.append(torch.stack(planes))
    return torch.stack(stems)


class Network(torch.nn.Module):
    """The network as a module, for torch.onnx.export (tracing keeps the weights as constants)."""

    def __init__(self, enc, heads, frames):
        super().__init__()
        self.enc, self.heads, self.frames = enc, heads, frames

    def forward(self, X):
        return network(self.enc, self.heads, X, self.frames)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--layers", required=True)
    p.add_argument("--frames", type=int, required=True)
    p.add_argument("--input")
    p.add_argument("--output")
    p.add_argument("--time", type=int, default=0, help="time this many runs, print the median ms")
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--export-onnx", help="write the network as an ONNX model")
    a = p.parse_args()
    if a.threads:
        torch.set_num_threads(a.threads)
    enc, heads = read_layer_file(a.layers)
    if a.input:
        X = torch.from_numpy(np.fromfile(a.input, dtype="<f4").reshape(4, a.frames, 2048).copy())
    else:
        X = torch.from_numpy(np.random.default_rng(1).uniform(-0.5, 0.5, (4, a.frames, 2048)).astype(np.float32))
    with torch.no_grad():
        if a.export_onnx:
            torch.onnx.export(Network(enc, heads, a.frames), (X,), a.export_onnx, input_names=["spectrum"],
                              output_names=["stems"], opset_version=14, do_constant_folding=True)
            return 0
        if a.time:
            network(enc, heads, X, a.frames)  # warm-up
            times = []
            for _ in range(a.time):
                t0 = time.perf_counter()
                network(enc, heads, X, a.frames)
                times.append((time.perf_counter() - t0) * 1000)
            print(f"torch threads={torch.get_num_threads()} frames={a.frames} heads={len(heads)} "
                  f"median_ms={statistics.median(times):.1f} min_ms={min(times):.1f}")
        out = network(enc, heads, X, a.frames)
    if a.output:
        out.numpy().astype("<f4").tofile(a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
