// "--name value" pairs of a tool's command line; every listed name is required.
export function options(argv, required) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of required) if (out[key] === undefined) throw new Error(`missing --${key}`);
  return out;
}
