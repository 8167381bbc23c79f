// An independent gateway for interoperation: node-soap serving the
// gateway's published description, with send answering SUCCESS and
// noting what it read. Run as
//   node node-gateway.js GATEWAY.wsdl REQUEST.xml...
// it listens on a loopback port of its own, posts each request to itself
// as a client of the gateway would, and prints one JSON line per request:
// {"status":N,"args":{...what send was given...},"body":"...the answer..."}.
'use strict';
const fs = require('fs');
const http = require('http');
const soap = require('soap');

const [wsdlFile, ...requestFiles] = process.argv.slice(2);
const wsdl = fs.readFileSync(wsdlFile, 'utf8');
const serviceName = /<(?:\w+:)?service name="([^"]+)"/.exec(wsdl)[1];
const portNames = [...wsdl.matchAll(/<(?:\w+:)?port name="([^"]+)"/g)].map((m) => m[1]);

let lastArgs = null;
const operations = {
  send(args) {
    lastArgs = args;
    return {
      sendReturn: {
        baID: 'ACME01', code: 'ISUC_SEND', description: 'accepted', msgID: 'GW-1',
        refBaID: 'ACME01', refMsgID: 'M0001', type: 'SUCCESS',
      },
    };
  },
};
const ports = {};
for (const name of portNames) ports[name] = operations;

function post(port, path, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port, path, method: 'POST',
      headers: { 'Content-Type': 'text/xml; charset=utf-8', SOAPAction: '""', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Every step bounded: a gateway that hangs ends the run.
setTimeout(() => { console.error('node-gateway: timed out'); process.exit(3); }, 20000).unref();

const server = http.createServer((req, res) => { res.statusCode = 404; res.end(); });
server.listen(0, '127.0.0.1', async () => {
  const path = '/sorvik/services/PPGwPort';
  soap.listen(server, path, { [serviceName]: ports }, wsdl);
  try {
    for (const file of requestFiles) {
      lastArgs = null;
      const answer = await post(server.address().port, path, fs.readFileSync(file, 'utf8'));
      console.log(JSON.stringify({ status: answer.status, args: lastArgs, body: answer.body }));
    }
  } catch (error) {
    console.error('node-gateway: ' + error.message);
    process.exitCode = 1;
  }
  server.close();
});
