-- Meses en UTC: ingresos, salidas (todo lo que no es ingreso) y su diferencia.
SELECT strftime('%Y-%m', date / 1000.0, 'unixepoch') AS mes,
       TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE 0 END) AS ingresos,
       TOTAL(CASE WHEN tipo <> 'ingreso' THEN monto ELSE 0 END) AS salidas,
       TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE -monto END) AS saldo
FROM financiero
GROUP BY mes
ORDER BY mes DESC
LIMIT COALESCE(:meses, 12);
