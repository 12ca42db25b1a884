-- Plantilla: financiero (Financiero personal)
-- Versión: 1
-- Origen: la app de finanzas personales de la plataforma hospedada anterior
-- (movimientos y total por organización); aquí todo es del usuario.
-- Fechas en milisegundos desde la época Unix; los días y meses se agrupan en UTC.

CREATE TABLE IF NOT EXISTS financiero (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tipo TEXT NOT NULL CHECK (tipo IN ('ingreso', 'egreso', 'ahorro', 'meta', 'inversion')),
  categoria TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  monto REAL NOT NULL CHECK (typeof(monto) = 'real' AND monto <> 0
    AND (monto > 0 OR tipo IN ('ahorro', 'meta'))),
  date INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS financiero_date_idx ON financiero (date DESC);
CREATE INDEX IF NOT EXISTS financiero_tipo_idx ON financiero (tipo);

-- Una sola fila (id 1) con el saldo al día; la mantienen los disparadores.
CREATE TABLE IF NOT EXISTS financiero_total (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  updatedAt INTEGER NOT NULL DEFAULT 0,
  total REAL NOT NULL DEFAULT 0
);

INSERT OR IGNORE INTO financiero_total (id, updatedAt, total) VALUES (1, 0, 0);

-- El saldo es la suma de los ingresos menos todo lo demás. Se recalcula entero
-- (no se suma ni se resta) para que nunca se desvíe, y la fila se repone si faltara.
-- Se actualiza con UPDATE y no con INSERT OR REPLACE: dentro de un disparador manda
-- la regla de conflicto de la sentencia de afuera, y un INSERT OR IGNORE externo
-- dejaría el total sin cambiar.
CREATE TRIGGER IF NOT EXISTS financiero_total_insert AFTER INSERT ON financiero
BEGIN
  INSERT OR IGNORE INTO financiero_total (id, updatedAt, total) VALUES (1, 0, 0);
  UPDATE financiero_total
  SET total = (SELECT TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE -monto END) FROM financiero),
      updatedAt = CAST(strftime('%s', 'now') AS INTEGER) * 1000
  WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS financiero_total_update AFTER UPDATE ON financiero
BEGIN
  INSERT OR IGNORE INTO financiero_total (id, updatedAt, total) VALUES (1, 0, 0);
  UPDATE financiero_total
  SET total = (SELECT TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE -monto END) FROM financiero),
      updatedAt = CAST(strftime('%s', 'now') AS INTEGER) * 1000
  WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS financiero_total_delete AFTER DELETE ON financiero
BEGIN
  INSERT OR IGNORE INTO financiero_total (id, updatedAt, total) VALUES (1, 0, 0);
  UPDATE financiero_total
  SET total = (SELECT TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE -monto END) FROM financiero),
      updatedAt = CAST(strftime('%s', 'now') AS INTEGER) * 1000
  WHERE id = 1;
END;
