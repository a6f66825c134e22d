// What of the test's own environment the server's start keeps beside the variables a test gives:
// TMPDIR, since wine finds the server of its prefix in the temporary folder, and without it would
// start a second one in /tmp and leave its folder there.
export function passedOn(env) {
  return env.TMPDIR ? { TMPDIR: env.TMPDIR } : {};
}
