'use strict';
// Audio-worklet processors of the page. Each runs on the audio rendering
// thread and talks to the page only through its port.
//
// "vorell-cap2": posts every rendered block of its input as interleaved
// stereo floats (a one-channel input is doubled) and outputs silence; the
// page sends the blocks on to the program's mixer.

class VorellCap2 extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input.length) {
      const left = input[0];
      const right = input[1] || input[0];
      const out = new Float32Array(left.length * 2);
      for (let i = 0; i < left.length; i++) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
      }
      this.port.postMessage(out, [out.buffer]);
    }
    return true;
  }
}

registerProcessor('vorell-cap2', VorellCap2);
