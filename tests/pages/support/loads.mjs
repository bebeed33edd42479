// A module hook that tells the test every module node loads (the test's
// own MessageChannel port arrives as the hook's data).
let port = null;

export async function initialize(data) {
  port = data.port;
}

export async function load(url, context, next) {
  port.postMessage(url);
  return next(url, context);
}
