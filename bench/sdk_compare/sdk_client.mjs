// The agent SDK contender of bench_sdk_compare: one query() against
// flood_agent, consuming every message, timed from the call to the result.
//
// Usage: node sdk_client.mjs SDK_DIR FLOOD_AGENT WORK_DIR
// (FLOOD_N, FLOOD_BYTES and FLOOD_RSS_FILE reach flood_agent through the
// environment.) Prints one line:
//   RESULT messages=<all messages seen> secs=<seconds> self_rss_kib=<peak>
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';

const [sdkDir, agent, workDir] = process.argv.slice(2);
const sdkMain = path.join(sdkDir, 'node_modules', '@anthropic-ai', 'claude-agent-sdk', 'sdk.mjs');
const { query } = await import(pathToFileURL(sdkMain).href);

let messages = 0;
let resultSeen = false;
let textBytes = 0;
const t0 = process.hrtime.bigint();
let t1 = t0;
const q = query({ prompt: 'go', options: { pathToClaudeCodeExecutable: agent, cwd: workDir } });
for await (const m of q) {
  messages++;
  // Touch what a client reads of each message so nothing is optimised away.
  if (m.type === 'assistant') {
    const block = m.message.content[0];
    if (block.type === 'text') textBytes += block.text.length;
  } else if (m.type === 'result') {
    t1 = process.hrtime.bigint();
    resultSeen = true;
  }
}
if (!resultSeen) {
  console.error('sdk_client: no result message');
  process.exit(1);
}
const secs = Number(t1 - t0) / 1e9;
// Peak resident memory of this program image (VmHWM), as the other
// contenders measure it.
const hwm = /VmHWM:\s*(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
console.log(`RESULT messages=${messages} secs=${secs} self_rss_kib=${hwm ? hwm[1] : -1} text_bytes=${textBytes}`);
