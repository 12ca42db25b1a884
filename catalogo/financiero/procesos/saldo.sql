-- Siempre una fila, aunque no haya movimientos.
SELECT COALESCE((SELECT total FROM financiero_total WHERE id = 1), 0) AS saldo,
       COALESCE((SELECT updatedAt FROM financiero_total WHERE id = 1), 0) AS actualizado_ms,
       (SELECT COUNT(*) FROM financiero) AS movimientos;
