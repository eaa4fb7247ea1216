// Weight layouts the kernels read, made once when the layer file is loaded. Each takes the
// row-major record of the file and returns the packed tensor (dims of the record, values
// reordered); false when the storage cannot be allocated.
//
//   panels48  [R][K]  while more than 48 rows remain, 48 rows form a panel stored column by
//                     column (for each column the panel's rows); the last 1..48 rows likewise.
//                     inputProjection [48][16] comes out [16][48], maskProjection [16][48] as [48][16].
//   panels n  [R][K]  per group of n rows, for each column the group's n values; with
//                     padRows, a last partial group is filled up with zero rows (the shortcut's
//                     panels are as wide as the kernel set's channel groups, W = 8 or 16).
//   conv3x3   [O][I][3][3]  per group of W outputs (the last zero-padded to W), per input
//                     channel, per tap k = 3a + b (a time tap, b frequency tap): the group's W
//                     weights (9·W floats per input); group g starts at g·W·I·9.
//   down2x2   [O][I][2][2]  per block of 24 outputs, sections (a,b) = (0,0),(1,0),(0,1),(1,1),
//                     each [I][24].
//   up2x2     [I][O][2][2]  per group of W outputs (the kernel set's width; the last zero-padded),
//                     sections (a,b) = (0,0),(0,1),(1,0),(1,1), each [I][W]; group g at g·W·I·4.
#pragma once

#include "cpu/cpu_tensor.h"
#include "cpu/layer_file.h"

namespace sv::cpu {

bool packPanels48(const Record& r, CpuTensor& out);
bool packPanels(const Record& r, unsigned panelRows, CpuTensor& out, bool padRows = false);
bool packConv3x3(const Record& r, unsigned width, CpuTensor& out);
bool packDown2x2(const Record& r, CpuTensor& out);
bool packUp2x2(const Record& r, unsigned width, CpuTensor& out);

}  // namespace sv::cpu
