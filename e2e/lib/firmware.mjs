// A small MCUboot image the simulated mouse takes: a 32-byte header carrying the version, the
// image bytes, an 8-byte protected TLV area and the SHA-256 TLV over all of that, the hash
// MCUboot checks before it boots an image.
import { createHash } from 'node:crypto';

export function mcubootImage({ payload = 4096, major = 1, minor = 5, revision = 0 } = {}) {
  const header = Buffer.alloc(32);
  header.writeUInt32LE(0x96f3b83d, 0); // magic
  header.writeUInt32LE(0, 4); // load address
  header.writeUInt16LE(32, 8); // header size
  header.writeUInt16LE(8, 10); // protected TLV size
  header.writeUInt32LE(payload, 12); // image size
  header.writeUInt32LE(0, 16); // flags
  header.writeUInt8(major, 20);
  header.writeUInt8(minor, 21);
  header.writeUInt16LE(revision, 22);
  header.writeUInt32LE(0, 24); // build number
  const body = Buffer.alloc(payload);
  for (let i = 0; i < payload; ++i) body[i] = (i * 131 + 17 + (i >> 8)) & 0xff;
  const protectedTlv = Buffer.alloc(8);
  protectedTlv.writeUInt16LE(0x6908, 0);
  protectedTlv.writeUInt16LE(8, 2);
  protectedTlv.writeUInt16LE(0x0050, 4);
  protectedTlv.writeUInt16LE(0, 6);
  const covered = Buffer.concat([header, body, protectedTlv]);
  const tlv = Buffer.alloc(8);
  tlv.writeUInt16LE(0x6907, 0);
  tlv.writeUInt16LE(4 + 4 + 32, 2);
  tlv.writeUInt16LE(0x0010, 4); // SHA-256 entry
  tlv.writeUInt16LE(32, 6);
  return Buffer.concat([covered, tlv, createHash('sha256').update(covered).digest()]);
}
