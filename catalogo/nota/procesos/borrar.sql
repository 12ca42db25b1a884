DELETE FROM nota
WHERE id = :id
RETURNING id, clave;
