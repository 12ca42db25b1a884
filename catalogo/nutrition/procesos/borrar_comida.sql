DELETE FROM nutrition
WHERE id = :id
RETURNING id, descripcion;
