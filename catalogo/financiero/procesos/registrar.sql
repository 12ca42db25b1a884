-- Registra un movimiento. Sin fecha_ms, la fecha es ahora.
INSERT INTO financiero (tipo, categoria, description, monto, date)
VALUES (
  :tipo,
  COALESCE(trim(:categoria), ''),
  COALESCE(:descripcion, ''),
  :monto,
  COALESCE(:fecha_ms, CAST(strftime('%s', 'now') AS INTEGER) * 1000)
)
RETURNING id, tipo, categoria, description AS descripcion, monto, date AS fecha_ms;
