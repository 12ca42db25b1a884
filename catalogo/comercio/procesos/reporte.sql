-- Por día local y forma de pago, sin las ventas canceladas.
SELECT strftime('%Y-%m-%d', fecha / 1000.0, 'unixepoch', 'localtime') AS dia,
       metodo_pago,
       COUNT(*) AS partidas,
       TOTAL(total) AS vendido,
       TOTAL(costo) AS costo,
       TOTAL(total) - TOTAL(costo) AS utilidad
FROM comercio_ventas
WHERE cancelada = 0
  AND fecha >= CAST(strftime('%s', 'now') AS INTEGER) * 1000 - COALESCE(:dias, 30) * 86400000
GROUP BY dia, metodo_pago
ORDER BY dia DESC, metodo_pago;
