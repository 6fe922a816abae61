// Small helpers shared by the server's pages: JSON calls that carry the
// session cookie and turn the server's error bodies into messages.
export async function api(method, path, body) {
  const init = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (!res.ok) {
    const detail = data && data.detail;
    const message = detail && detail.message ? detail.message
      : Array.isArray(detail) && detail.length ? detail.map((d) => d.msg).join("; ")
      : `erro ${res.status}`;
    const err = new Error(message);
    err.status = res.status;
    err.code = detail && detail.code;
    throw err;
  }
  return data;
}

export function toLogin() {
  const next = location.pathname + location.search;
  location.href = "/login?next=" + encodeURIComponent(next);
}
