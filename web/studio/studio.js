import { api, toLogin } from "/shared/api.js";
const $ = (id) => document.getElementById(id);
try {
  const me = await api("GET", "/api/auth/me");
  $("user").textContent = me.name || me.username || "";
  const projects = await api("GET", "/api/projects");
  for (const p of Array.isArray(projects) ? projects : []) {
    const li = document.createElement("li");
    li.textContent = typeof p === "string" ? p : p.name;
    $("projects").append(li);
  }
} catch (err) {
  if (err.status === 401) toLogin();
  else $("error").textContent = err.status === 404 ? "os projetos não estão disponíveis nesta versão" : err.message;
}
