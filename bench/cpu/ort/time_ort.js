// Times an ONNX model of the CPU engine's network with ONNX Runtime's CPU execution provider.
//
//   node time_ort.js MODEL.onnx FRAMES THREADS RUNS [spin|nospin] [--check INPUT.f32 OUTPUT.f32]
//
// Prints "ort threads=T frames=F wait=spin|nospin median_ms=... min_ms=..."; with --check it
// also runs INPUT once and writes the stems to OUTPUT (little-endian float32).
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, framesText, threadsText, runsText, wait = 'spin', ...rest] = process.argv.slice(2);
  if (!model || !framesText || !threadsText || !runsText) {
    console.error('usage: node time_ort.js MODEL.onnx FRAMES THREADS RUNS [spin|nospin] [--check IN OUT]');
    process.exit(2);
  }
  const frames = Number(framesText), threads = Number(threadsText), runs = Number(runsText);
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    extra: { session: { intra_op: { allow_spinning: wait === 'spin' ? '1' : '0' }, set_denormal_as_zero: '1' } },
  });
  const n = 4 * frames * 2048;
  const x = new Float32Array(n);
  for (let i = 0; i < n; ++i) x[i] = ((i * 2654435761) % 1000) / 1000 - 0.5;
  const feeds = { spectrum: new ort.Tensor('float32', x, [4, frames, 2048]) };
  await session.run(feeds);  // warm-up
  const ms = [];
  for (let r = 0; r < runs; ++r) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  console.log(`ort threads=${threads} frames=${frames} wait=${wait} median_ms=${ms[ms.length >> 1].toFixed(1)} ` +
              `min_ms=${ms[0].toFixed(1)}`);
  if (rest[0] === '--check') {
    const input = fs.readFileSync(rest[1]);
    const xin = new Float32Array(input.buffer, input.byteOffset, n);
    const out = await session.run({ spectrum: new ort.Tensor('float32', Float32Array.from(xin), [4, frames, 2048]) });
    fs.writeFileSync(rest[2], Buffer.from(out.stems.data.buffer));
  }
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
