'use strict';
// Audio-worklet processors of the page. Each runs on the audio rendering
// thread and talks to the page only through its port, transferring each
// block's buffer.
//
// "vorell-cap": posts every rendered block of its input as mono floats (the
// mean of its channels) and outputs silence; the callers script sends them
// on to the caller line.
// "vorell-cap2": posts every rendered block of its input as interleaved
// stereo floats (a one-channel input is doubled) and outputs silence; the
// page sends the blocks on to the program's mixer.
// "vorell-play": plays the blocks the page posts to it, in order, on every
// output channel; it keeps at most about half a second queued, dropping
// the oldest blocks, so the caller never falls behind.

class VorellCap extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input.length) {
      const n = input[0].length;
      const out = new Float32Array(n);
      for (const channel of input) {
        for (let i = 0; i < n; i++) out[i] += channel[i];
      }
      for (let i = 0; i < n; i++) out[i] /= input.length;
      this.port.postMessage(out, [out.buffer]);
    }
    return true;
  }
}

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

class VorellPlay extends AudioWorkletProcessor {
  constructor() {
    super();
    this.blocks = [];
    this.offset = 0;
    this.queued = 0;
    this.port.onmessage = (e) => this.take(e.data);
  }

  take(block) {
    if (!block || !block.length) return;
    this.blocks.push(block);
    this.queued += block.length;
    while (this.queued > sampleRate / 2 && this.blocks.length > 1) {
      this.queued -= this.blocks[0].length - this.offset;
      this.blocks.shift();
      this.offset = 0;
    }
  }

  process(inputs, outputs) {
    const output = outputs[0];
    if (!output || !output.length) return true;
    const first = output[0];
    for (let i = 0; i < first.length; i++) {
      const block = this.blocks[0];
      if (!block) {
        first[i] = 0;
        continue;
      }
      first[i] = block[this.offset++];
      this.queued--;
      if (this.offset >= block.length) {
        this.blocks.shift();
        this.offset = 0;
      }
    }
    for (let c = 1; c < output.length; c++) output[c].set(first);
    return true;
  }
}

registerProcessor('vorell-cap', VorellCap);
registerProcessor('vorell-cap2', VorellCap2);
registerProcessor('vorell-play', VorellPlay);
