-- con_adeudo distinto de 0: solo quienes deben algo.
SELECT id, nombre, telefono, email, limite_credito, saldo_pendiente, notas
FROM comercio_clientes
WHERE (:buscar IS NULL OR nombre LIKE '%' || :buscar || '%')
  AND (:con_adeudo IS NULL OR :con_adeudo = 0 OR saldo_pendiente > 0)
ORDER BY saldo_pendiente DESC, nombre, id;
