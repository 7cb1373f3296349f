'use strict';
// The real parts the dashboard talks to: a private cupsd with a raw queue,
// raw TCP sinks on 127.0.0.x, the relayharbor-cloud executable on an
// ephemeral port, and the relayharbor agent on port 8000, run from a folder
// of its own so that its configuration file stays private to the test.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

async function waitFor(condition, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > until) throw new Error('timed out waiting for ' + (typeof what === 'function' ? await what() : what));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A raw printer: records the bytes of each connection that has ended.
class Sink {
  constructor(host) {
    this.host = host;
    this.jobs = [];
    this.server = net.createServer((sock) => {
      const parts = [];
      sock.on('data', (d) => parts.push(d));
      sock.on('end', () => { this.jobs.push(Buffer.concat(parts)); sock.end(); });
      sock.on('error', () => {});
    });
  }
  async start() {
    await new Promise((res, rej) => this.server.listen(0, this.host, res).on('error', rej));
    this.port = this.server.address().port;
    return this;
  }
  async next(count, timeoutMs = 15000) {
    await waitFor(() => this.jobs.length >= count, timeoutMs, `job ${count} at ${this.host}:${this.port}`);
    return this.jobs[count - 1];
  }
  close() { this.server.close(); }
}

// One HTTP request; resolves {status, body} or rejects on a transport error.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('no answer from ' + url)));
    req.end(body);
  });
}

async function json(url, options = {}) {
  const body = options.body === undefined ? undefined : JSON.stringify(options.body);
  const headers = { ...(options.headers || {}), ...(body ? { 'Content-Type': 'application/json' } : {}) };
  const res = await request(url, { ...options, headers, body });
  return { status: res.status, data: JSON.parse(res.body) };
}

function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer().listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    }).on('error', reject);
  });
}

function accepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

class Rig {
  constructor({ agentExe, cloudExe, sourceDir }) {
    this.agentExe = agentExe;
    this.cloudExe = cloudExe;
    this.cupsScript = path.join(sourceDir, 'tests', 'support', 'cups_rig.sh');
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rh-web-'));
    fs.chmodSync(this.dir, 0o755);  // cupsd's backends run as lp
    this.children = [];
  }

  async start({ queue, clientId }) {
    if (await accepts(8000)) throw new Error('port 8000 is already taken; stop the agent that holds it');
    this.queueSink = await new Sink('127.0.0.1').start();
    this.networkSink = await new Sink('127.0.0.2').start();

    this.cupsDir = path.join(this.dir, 'cups');
    execFileSync('sh', [this.cupsScript, 'start', this.cupsDir], { stdio: 'inherit' });
    this.cupsStarted = true;
    execFileSync('sh', [this.cupsScript, 'add', this.cupsDir, queue, String(this.queueSink.port)], { stdio: 'inherit' });

    await this.startCloud();

    // The agent reads and writes its configuration beside its executable.
    this.agentDir = path.join(this.dir, 'agent');
    fs.mkdirSync(this.agentDir);
    fs.copyFileSync(this.agentExe, path.join(this.agentDir, 'relayharbor'));
    fs.chmodSync(path.join(this.agentDir, 'relayharbor'), 0o755);
    for (const picture of ['icon.ico', 'logo_.png', 'calderine-logo.png'])
      fs.copyFileSync(path.join(path.dirname(this.agentExe), picture), path.join(this.agentDir, picture));
    fs.writeFileSync(path.join(this.agentDir, 'relayharbor.config.json'),
                     JSON.stringify({ cloud_url: this.cloudBase, client_id: clientId }));
    await this.startAgent();
  }

  async startCloud() {
    const cloud = spawn(this.cloudExe, ['--listen', '127.0.0.1:0', '--db', path.join(this.dir, 'cloud.db')],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
    this.children.push(cloud);
    this.cloud = cloud;
    let out = '';
    cloud.stdout.on('data', (d) => { out += d; });
    await waitFor(() => /listening on 127\.0\.0\.1:(\d+)/.test(out), 10000, 'the cloud service to listen');
    this.cloudPort = Number(out.match(/listening on 127\.0\.0\.1:(\d+)/)[1]);
    this.cloudOrigin = `http://127.0.0.1:${this.cloudPort}`;
    this.cloudBase = this.cloudOrigin + '/calderine/DeskCourier/cloud';
  }

  async startAgent() {
    const agent = spawn(path.join(this.agentDir, 'relayharbor'), [], {
      cwd: this.agentDir,
      env: { PATH: '/usr/bin:/bin', HOME: this.dir, CUPS_SERVER: path.join(this.cupsDir, 'cups.sock') },
      stdio: ['ignore', fs.openSync(path.join(this.dir, 'agent.log'), 'a'), 'inherit'],
    });
    this.children.push(agent);
    this.agent = agent;
    await waitFor(async () => {
      try {
        return (await request('http://127.0.0.1:8000/api/status')).status === 200;
      } catch {
        return false;
      }
    }, 15000, 'the agent to answer on port 8000');
  }

  // Ends the agent as a service stop does; resolves its exit code (a
  // sanitizer's report makes it non-zero).
  stopAgent() { return this.terminate(this.agent); }
  stopCloud() { return this.terminate(this.cloud); }

  async terminate(child) {
    if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
    const ended = new Promise((r) => child.once('exit', (code, signal) => r(signal ? 'signal ' + signal : code)));
    child.kill('SIGTERM');
    return ended;
  }

  // The agent's local API, as a program on this machine calls it.
  agentJson(p, options) { return json('http://127.0.0.1:8000' + p, options); }
  cloudJson(p, options) { return json(this.cloudBase + p, options); }

  async stop() {
    for (const c of this.children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    if (this.cupsStarted) {
      try {
        execFileSync('sh', [this.cupsScript, 'stop', this.cupsDir], { stdio: 'inherit' });
      } catch { /* already gone */ }
    }
    this.queueSink && this.queueSink.close();
    this.networkSink && this.networkSink.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Rig, Sink, waitFor, request, json, freePort, accepts };
