-- Plantilla: nota (Notas)
-- Versión: 1
-- Origen: la app de notas clave-valor de la plataforma hospedada anterior;
-- aquí las notas son del usuario, sin organización.
-- Fechas en milisegundos desde la época Unix.

CREATE TABLE IF NOT EXISTS nota (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clave TEXT NOT NULL CHECK (trim(clave) <> ''),
  valor TEXT NOT NULL DEFAULT 'null' CHECK (json_valid(valor)),
  actualizada INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS nota_clave_idx ON nota (clave);
CREATE INDEX IF NOT EXISTS nota_actualizada_idx ON nota (actualizada DESC);
