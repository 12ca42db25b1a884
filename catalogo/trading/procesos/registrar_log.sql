-- La estrategia se liga por nombre cuando existe.
INSERT INTO trading_log (id_script, exchange, par, tipo, mensaje, creado)
VALUES (
  (SELECT id FROM trading_script WHERE nombre = trim(:script)),
  COALESCE(lower(trim(:exchange)), ''),
  COALESCE(upper(trim(:par)), ''),
  COALESCE(:tipo, 'info'),
  :mensaje,
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
RETURNING id, tipo, par, mensaje;
