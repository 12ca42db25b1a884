-- Borra un movimiento; el saldo se recalcula solo.
DELETE FROM financiero
WHERE id = :id
RETURNING id, tipo, monto;
