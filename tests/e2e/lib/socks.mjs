// A SOCKS5 CONNECT (no authentication, IPv4 target) over a fresh TCP
// connection, for clients that stand in for a browser behind the tunnel.
// Gives the socket paused, with anything read past the reply put back.
import net from 'node:net';

export function socksConnect(proxyHost, proxyPort, targetHost, targetPort, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: proxyHost, port: proxyPort });
    let buf = Buffer.alloc(0);
    let stage = 'greeting';
    const fail = (msg) => {
      sock.destroy();
      reject(new Error(`socks5 ${stage}: ${msg}`));
    };
    const timer = setTimeout(() => fail('timed out'), timeoutMs);
    sock.on('error', (err) => { clearTimeout(timer); fail(err.message); });
    sock.on('close', () => { if (stage !== 'done') { clearTimeout(timer); fail('closed'); } });
    sock.on('connect', () => sock.write(Buffer.from([5, 1, 0])));
    const onData = (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (stage === 'greeting') {
        if (buf.length < 2) return;
        if (buf[0] !== 5 || buf[1] !== 0) return fail(`method ${buf[1]}`);
        buf = buf.subarray(2);
        stage = 'connect';
        const octets = targetHost.split('.').map(Number);
        const port = Buffer.alloc(2);
        port.writeUInt16BE(targetPort);
        sock.write(Buffer.concat([Buffer.from([5, 1, 0, 1, ...octets]), port]));
      }
      if (stage === 'connect') {
        if (buf.length < 5) return;
        if (buf[0] !== 5 || buf[1] !== 0) return fail(`reply ${buf[1]}`);
        const len = buf[3] === 1 ? 10 : buf[3] === 4 ? 22 : 7 + buf[4];
        if (buf.length < len) return;
        stage = 'done';
        clearTimeout(timer);
        // Paused: the caller attaches its reader, then resumes.
        sock.pause();
        sock.off('data', onData);
        const rest = buf.subarray(len);
        if (rest.length) sock.unshift(rest);
        resolve(sock);
      }
    };
    sock.on('data', onData);
  });
}
