SELECT tipo, TOTAL(monto) AS total, COUNT(*) AS movimientos
FROM financiero
WHERE date >= COALESCE(:desde_ms, 0)
GROUP BY tipo
ORDER BY tipo;
