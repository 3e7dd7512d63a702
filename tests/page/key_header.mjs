// The key header the page's bridge script sends, made from the address the
// program prints, for callers outside the page (the page bench): the key
// stands percent-encoded after "#k="; the script decodes it and sends it
// percent-encoded again, as the program decodes escapes in the header and a
// key may hold "%" followed by two hex digits.
export function keyHeaderFrom(address) {
  const found = /#(?:.*&)?k=([^&]*)/.exec(address);
  if (!found) throw new Error(`no key in ${address}`);
  return encodeURIComponent(decodeURIComponent(found[1]));
}
