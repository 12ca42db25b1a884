-- Exchange en minúsculas y activo en mayúsculas; sin valor_usd se conserva el que había.
INSERT INTO trading_balance (exchange, activo, cantidad, valor_usd, actualizado)
VALUES (
  lower(trim(:exchange)),
  upper(trim(:activo)),
  :cantidad,
  COALESCE(:valor_usd, 0),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (exchange, activo) DO UPDATE SET
  cantidad = excluded.cantidad,
  valor_usd = COALESCE(:valor_usd, valor_usd),
  actualizado = excluded.actualizado
RETURNING exchange, activo, cantidad, valor_usd;
