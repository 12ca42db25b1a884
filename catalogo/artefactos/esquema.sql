-- Plantilla: artefactos (Artefactos, registro de programas y paquetes)
-- Versión: 1
-- Origen: el registro de artefactos (programas, scripts y paquetes publicados)
-- de la plataforma hospedada anterior; aquí es el registro propio del usuario.
-- Fechas en milisegundos desde la época Unix.

CREATE TABLE IF NOT EXISTS artefactos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE
    CHECK (length(slug) BETWEEN 2 AND 60 AND slug NOT GLOB '*[^a-z0-9-]*'),
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  version TEXT NOT NULL DEFAULT '',
  descripcion TEXT NOT NULL DEFAULT '',
  url_paquete TEXT NOT NULL DEFAULT '',
  url_instalador TEXT NOT NULL DEFAULT '',
  comando_instalacion TEXT NOT NULL DEFAULT '',
  pagina TEXT NOT NULL DEFAULT '',
  requiere_node INTEGER NOT NULL DEFAULT 0 CHECK (requiere_node IN (0, 1)),
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  actualizado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);
